// WorkerPool: a fixed set of threads that run the small jobs of every request.
//
// A request that needs many small, independent pieces of work (one host query per pod, say)
// hands them to the pool as one batch and waits for the batch, instead of starting a thread per
// piece. The pool's threads are started by the constructor and joined by the destructor; no
// job ever gets a thread of its own, so the number of threads stays fixed however many requests
// fan out at once. Jobs of all batches share one queue and run in the order they were handed in.
//
// Each job gets the caller's Context. When that Context ends, the caller stops waiting at once:
// the jobs of its batch that have not started are dropped (never run), and those running are
// expected to end promptly since their Context has ended; their outcomes are discarded. So a job
// must own what it uses (capture by value or by shared_ptr), never the caller's locals by
// reference: it may still run after the caller has returned.
//
// A job that throws does not end the process: its exception becomes its error. A job must not
// wait for a batch of the same pool (the pool could be waiting on itself).
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace dsx {

class WorkerPool {
 public:
  using Job = std::function<Status(const Context&)>;

  explicit WorkerPool(size_t threads);
  // Drops the jobs still queued (their waiters see an error), lets running jobs end and joins
  // every thread.
  ~WorkerPool();
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;

  size_t threads() const { return threads_.size(); }

  // Runs every job on the pool and waits until all have ended or ctx has. The outcome of each
  // job in order: what it returned, the error of an exception it threw, or, when ctx ended
  // before the job did, ctx's error.
  std::vector<Status> runAll(const Context& ctx, std::vector<Job> jobs);

  // runAll for jobs that produce a value.
  template <class T>
  std::vector<Result<T>> map(const Context& ctx,
                             std::vector<std::function<Result<T>(const Context&)>> jobs);

 private:
  struct Batch;
  struct Entry {
    std::shared_ptr<Batch> batch;
    size_t index = 0;
    Job job;
  };
  void work();

  std::mutex mu_;  // guards the two below
  std::condition_variable ready_;
  std::deque<Entry> queue_;
  bool stopping_ = false;
  std::vector<std::thread> threads_;
};

template <class T>
std::vector<Result<T>> WorkerPool::map(const Context& ctx,
                                       std::vector<std::function<Result<T>(const Context&)>> jobs) {
  // Each job writes its own slot before its outcome is recorded; a slot is read only for a job
  // whose outcome was recorded, so a job still running after a cancellation writes a slot
  // nobody reads (the slots live as long as the last job that holds them).
  auto slots = std::make_shared<std::vector<std::optional<T>>>(jobs.size());
  std::vector<Job> wrapped;
  wrapped.reserve(jobs.size());
  for (size_t i = 0; i < jobs.size(); ++i) {
    wrapped.push_back([slots, i, job = std::move(jobs[i])](const Context& c) -> Status {
      auto r = job(c);
      if (!r) return fail(r.error());
      (*slots)[i].emplace(std::move(*r));
      return {};
    });
  }
  auto outcomes = runAll(ctx, std::move(wrapped));
  std::vector<Result<T>> out;
  out.reserve(outcomes.size());
  for (size_t i = 0; i < outcomes.size(); ++i) {
    if (outcomes[i]) {
      out.emplace_back(std::move(*(*slots)[i]));
    } else {
      out.emplace_back(fail(outcomes[i].error()));
    }
  }
  return out;
}

}  // namespace dsx
