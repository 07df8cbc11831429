#include "core/worker_pool.hpp"

#include <exception>
#include <string>

namespace dsx {

// What one runAll waits for: the outcome of each of its jobs, set once the job has ended (or
// was dropped).
struct WorkerPool::Batch {
  explicit Batch(Context c, size_t n) : ctx(std::move(c)), outcomes(n), remaining(n) {}

  void settle(size_t index, Status outcome) {
    {
      std::lock_guard lock(mu);
      outcomes[index] = std::move(outcome);
      --remaining;
    }
    changed.notify_all();
  }

  const Context ctx;
  std::mutex mu;  // guards the two below
  std::vector<std::optional<Status>> outcomes;
  size_t remaining;
  std::condition_variable changed;
};

WorkerPool::WorkerPool(size_t threads) {
  if (threads == 0) threads = 1;
  threads_.reserve(threads);
  for (size_t i = 0; i < threads; ++i)
    threads_.emplace_back([this] { work(); });
}

WorkerPool::~WorkerPool() {
  std::deque<Entry> dropped;
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
    dropped.swap(queue_);
  }
  ready_.notify_all();
  for (auto& e : dropped)
    e.batch->settle(e.index, fail("worker pool stopped before the job ran"));
  for (auto& t : threads_)
    t.join();
}

std::vector<Status> WorkerPool::runAll(const Context& ctx, std::vector<Job> jobs) {
  auto batch = std::make_shared<Batch>(ctx, jobs.size());
  if (!jobs.empty()) {
    {
      std::lock_guard lock(mu_);
      if (stopping_) {
        for (size_t i = 0; i < jobs.size(); ++i)
          batch->outcomes[i] = fail("worker pool stopped before the job ran");
        batch->remaining = 0;
      } else {
        for (size_t i = 0; i < jobs.size(); ++i)
          queue_.push_back({batch, i, std::move(jobs[i])});
      }
    }
    ready_.notify_all();
  }

  // The end of ctx wakes the wait below; taking the batch's lock first makes sure the waiter is
  // either before its check of ctx or already waiting.
  auto woken = ctx.onDone([&batch] {
    { std::lock_guard lock(batch->mu); }
    batch->changed.notify_all();
  });
  std::unique_lock lock(batch->mu);
  batch->changed.wait(lock, [&] { return batch->remaining == 0 || ctx.done(); });
  std::vector<Status> out;
  out.reserve(batch->outcomes.size());
  for (auto& o : batch->outcomes) {
    if (o) {
      out.push_back(std::move(*o));
    } else {
      out.push_back(fail(ctx.err().value_or(Error::canceled())));
    }
  }
  return out;
}

void WorkerPool::work() {
  while (true) {
    Entry e;
    {
      std::unique_lock lock(mu_);
      ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
      if (queue_.empty()) return;  // stopping, and nothing left
      e = std::move(queue_.front());
      queue_.pop_front();
    }
    if (auto err = e.batch->ctx.err()) {
      e.batch->settle(e.index, fail(*err));  // its waiter has left: dropped unrun
      continue;
    }
    Status outcome;
    try {
      outcome = e.job(e.batch->ctx);
    } catch (const std::exception& ex) {
      outcome = fail(std::string("job failed: ") + ex.what());
    } catch (...) {
      outcome = fail("job failed: unknown exception");
    }
    e.job = nullptr;  // what the job holds goes before its outcome is known
    e.batch->settle(e.index, std::move(outcome));
  }
}

}  // namespace dsx
