#include "http/handler_pool.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <string>
#include <system_error>
#include <utility>

#include "core/log.hpp"

namespace dsx::http {

namespace {

// Every pool's figures added up, for the process's metrics.
std::atomic<uint64_t> processStarted{0};
std::atomic<size_t> processThreads{0};
std::atomic<size_t> processBusy{0};

}  // namespace

HandlerPool::HandlerPool(size_t maxThreads, std::chrono::steady_clock::duration idle)
    : maxThreads_(maxThreads), idle_(idle) {}

HandlerPool::~HandlerPool() {
  close();
}

// A job that is not run is destroyed with the parameter, after the lock is released.
Result<bool> HandlerPool::tryRun(Job job) {
  std::lock_guard lock(mu_);
  if (closed_) return false;
  if (!waiting_.empty()) {
    Worker* w = waiting_.back();
    waiting_.pop_back();
    w->job = std::move(job);
    ++busy_;
    processBusy.fetch_add(1, std::memory_order_relaxed);
    // Under the lock: once it is released the worker may run the job, wait, end and be gone.
    w->wake.notify_one();
    return true;
  }
  if (workers_.size() >= maxThreads_) return false;
  WorkerRef w = workers_.emplace(workers_.end());
  w->job = std::move(job);
  try {
    // The thread takes mu_ only once its first job has returned, so it cannot end before its
    // Worker holds it.
    w->thread = std::thread([this, w] { work(w); });
  } catch (const std::system_error& e) {
    job = std::move(w->job);
    workers_.erase(w);
    return fail(std::string("start a handler thread: ") + e.what());
  }
  ++busy_;
  ++started_;
  processBusy.fetch_add(1, std::memory_order_relaxed);
  processThreads.fetch_add(1, std::memory_order_relaxed);
  processStarted.fetch_add(1, std::memory_order_relaxed);
  return true;
}

void HandlerPool::work(WorkerRef w) {
  Job job = std::move(w->job);  // handed over before the thread started
  std::unique_lock lock(mu_, std::defer_lock);
  while (true) {
    try {
      job();
    } catch (const std::exception& e) {
      logLine(std::string("handler thread: a job ended by an exception: ") + e.what());
    } catch (...) {
      logLine("handler thread: a job ended by an unknown exception");
    }
    job = nullptr;  // what the job holds goes before the thread waits for the next
    lock.lock();
    --busy_;
    processBusy.fetch_sub(1, std::memory_order_relaxed);
    if (closed_) break;
    waiting_.push_back(&*w);
    w->wake.wait_for(lock, idle_, [&] { return w->job || closed_; });
    if (!w->job) {  // idle too long, or closing: still among the waiting
      waiting_.erase(std::find(waiting_.begin(), waiting_.end(), &*w));
      break;
    }
    job = std::move(w->job);
    w->job = nullptr;
    lock.unlock();
  }
  // Ends: this thread is joined by the next one to end, or by close(); it joins the one before.
  std::thread previous = std::exchange(ended_, std::move(w->thread));
  workers_.erase(w);
  processThreads.fetch_sub(1, std::memory_order_relaxed);
  if (workers_.empty()) allEnded_.notify_all();
  lock.unlock();
  if (previous.joinable()) previous.join();
}

void HandlerPool::close() {
  std::thread last;
  {
    std::unique_lock lock(mu_);
    closed_ = true;
    for (Worker* w : waiting_)
      w->wake.notify_one();
    allEnded_.wait(lock, [&] { return workers_.empty(); });
    last = std::move(ended_);
  }
  if (last.joinable()) last.join();
}

HandlerPool::Figures HandlerPool::figures() const {
  std::lock_guard lock(mu_);
  return {.started = started_, .threads = workers_.size(), .busy = busy_};
}

HandlerPool::Figures HandlerPool::inProcess() {
  return {.started = processStarted.load(std::memory_order_relaxed),
          .threads = processThreads.load(std::memory_order_relaxed),
          .busy = processBusy.load(std::memory_order_relaxed)};
}

}  // namespace dsx::http
