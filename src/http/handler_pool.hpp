// HandlerPool: the threads the transport runs blocking handlers on, kept for the next request.
//
// A job has a thread to itself for as long as it runs, so a job that blocks (a handler waiting
// on a pod that hangs) never holds up another: a job goes to an idle thread, or to a new one
// while fewer than maxThreads exist, and is refused at once when all of them are busy. Jobs are
// never queued. A thread that has finished its job waits for the next; one that waits longer
// than `idle` ends. The thread idle the shortest takes the next job, so that under a light load
// the others stay idle long enough to end.
//
// close() refuses new jobs, ends the idle threads, waits for the running jobs to return and
// joins every thread; the destructor does the same. No lock is held while a job runs or while it
// (and what it captured) is destroyed, and no thread is ever detached: an idle thread that ends
// is joined by the next one that ends, the last by close().
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

#include "core/error.hpp"

namespace dsx::http {

class HandlerPool {
 public:
  using Job = std::function<void()>;

  struct Figures {
    uint64_t started = 0;  // threads started since the pool was made
    size_t threads = 0;    // threads now, busy or idle
    size_t busy = 0;       // threads running a job now
  };

  HandlerPool(size_t maxThreads, std::chrono::steady_clock::duration idle);
  ~HandlerPool();  // close()
  HandlerPool(const HandlerPool&) = delete;
  HandlerPool& operator=(const HandlerPool&) = delete;

  // Runs job on a thread of the pool. False when every thread is busy and the pool has
  // maxThreads of them, or it is closed; an error when a new thread could not be started. The
  // job is destroyed when it is not run.
  Result<bool> tryRun(Job job);

  // Refuses new jobs, then waits until the running jobs have returned and every thread is joined.
  // Must not be called from a job.
  void close();

  Figures figures() const;
  // The figures of every pool of the process together (for its metrics).
  static Figures inProcess();

 private:
  struct Worker {
    std::condition_variable wake;  // a job was handed over, or the pool closes
    Job job;                       // handed over under mu_
    std::thread thread;
  };
  using WorkerRef = std::list<Worker>::iterator;

  void work(WorkerRef w);

  const size_t maxThreads_;
  const std::chrono::steady_clock::duration idle_;

  mutable std::mutex mu_;  // guards everything below
  std::condition_variable allEnded_;
  std::list<Worker> workers_;
  std::vector<Worker*> waiting_;  // the idle workers, the one idle the shortest last
  size_t busy_ = 0;
  uint64_t started_ = 0;
  std::thread ended_;  // the thread that ended last, joined by the next one or by close()
  bool closed_ = false;
};

}  // namespace dsx::http
