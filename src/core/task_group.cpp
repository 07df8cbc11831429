/*
 * Runs each task on its own thread and tracks it by id. start puts an entry in running_; when the
 * task's function ends, its own thread calls finished, which moves the thread handle to finished_
 * and wakes the waiters on ended_. A thread cannot join itself, so the join is left to a later
 * start, wait, waitFor or join, or to the destructor. mu_ guards both containers.
 */
#include "core/task_group.hpp"

#include "core/log.hpp"

#include <exception>
#include <system_error>
#include <utility>

namespace dsx {

TaskGroup::TaskGroup(Context parent) : parent_(std::move(parent)) {}

// Cancelling comes first: a task that returns only when its Context ends would otherwise keep wait
// from returning.
TaskGroup::~TaskGroup() {
  cancelAll();
  wait();
}

void TaskGroup::wait() {
  {
    std::unique_lock lock(mu_);
    ended_.wait(lock, [&] { return running_.empty(); });
  }
  joinFinished();
}

Status TaskGroup::start(const std::string& id, Task fn) {
  joinFinished();
  std::lock_guard lock(mu_);
  if (running_.contains(id)) return fail("task " + id + " is already running");
  auto [ctx, cancel] = Context::withCancel(parent_);
  uint64_t serial = nextSerial_++;
  Entry& entry = running_[id];
  entry.serial = serial;
  entry.cancel = cancel;
  try {
    // The thread's first step after fn is to take mu_, so it cannot finish before its entry
    // holds it.
    entry.thread = std::thread([this, id, serial, ctx, cancel, fn = std::move(fn)] {
      try {
        fn(ctx);
      } catch (const std::exception& e) {
        logLine("background task " + id + " ended by an exception: " + e.what());
      } catch (...) {
        logLine("background task " + id + " ended by an unknown exception");
      }
      cancel();  // lets go of the context's resources
      finished(id, serial);
    });
  } catch (const std::system_error& e) {
    // No thread was started, so the entry holds an empty std::thread and can be erased; left in
    // place, it would keep the id taken and wait blocked.
    running_.erase(id);
    cancel();
    return fail(std::string("start task ") + id + ": " + e.what());
  }
  return {};
}

void TaskGroup::finished(const std::string& id, uint64_t serial) {
  std::lock_guard lock(mu_);
  auto it = running_.find(id);
  if (it == running_.end() || it->second.serial != serial) return;
  // Moved out before the erase: destroying a std::thread that is still joinable ends the process.
  finished_.push_back(std::move(it->second.thread));
  running_.erase(it);
  ended_.notify_all();
}

void TaskGroup::joinFinished() {
  std::vector<std::thread> done;
  {
    std::lock_guard lock(mu_);
    // The swap hands each thread to exactly one caller, so none is joined twice, and the joins run
    // without mu_.
    done.swap(finished_);
  }
  for (auto& t : done)
    t.join();
}

bool TaskGroup::cancel(const std::string& id) {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    auto it = running_.find(id);
    if (it == running_.end()) return false;
    // Copied, since the task may end and erase its entry once mu_ is released.
    cancel = it->second.cancel;
  }
  cancel();
  return true;
}

Status TaskGroup::waitFor(const std::string& id, const Context& ctx) {
  // Wake this waiter when the context ends; the lock orders the wake-up after the wait began.
  auto reg = ctx.onDone([this] {
    std::lock_guard lock(mu_);
    ended_.notify_all();
  });
  {
    std::unique_lock lock(mu_);
    ended_.wait(lock, [&] { return !running_.contains(id) || ctx.done(); });
    // A task that ended together with ctx counts as success: the error is given only while the id
    // is still registered.
    if (running_.contains(id)) return fail(*ctx.err());
  }
  joinFinished();
  return {};
}

bool TaskGroup::running(const std::string& id) const {
  std::lock_guard lock(mu_);
  return running_.contains(id);
}

size_t TaskGroup::size() const {
  std::lock_guard lock(mu_);
  return running_.size();
}

void TaskGroup::cancelAll() {
  std::vector<CancelFunc> cancels;
  {
    std::lock_guard lock(mu_);
    for (const auto& [id, entry] : running_)
      cancels.push_back(entry.cancel);
  }
  for (auto& cancel : cancels)
    cancel();
}

std::vector<std::string> TaskGroup::join(SteadyClock::time_point deadline) {
  std::vector<std::string> late;
  {
    std::unique_lock lock(mu_);
    ended_.wait_until(lock, deadline, [&] { return running_.empty(); });
    for (const auto& [id, entry] : running_)
      late.push_back(id);
  }
  joinFinished();
  return late;
}

}  // namespace dsx
