// TaskGroup: the one owner of the service's background tasks.
//
// Each task runs on a thread of its own under a Context of its own (a child of the group's
// parent), registered under an id (a deployment record's id) while it runs. The group cancels
// tasks by id or all at once and joins every thread it started: no task outlives the group.
//
// Cancel functions are called with no lock held, the group's or anyone else's, so a task's
// cancellation may safely run code that takes the caller's locks.
//
// An exception that escapes a task ends that task only: it is logged on standard error and the
// process goes on. Tasks that must leave a trace of such an end catch it themselves.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace dsx {

class TaskGroup {
 public:
  using Task = std::function<void(const Context&)>;

  explicit TaskGroup(Context parent = {});
  // Cancels every task and waits for all of them, however long they take.
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on its own thread with a fresh child Context. Errors: the id is taken by a task that
  // still runs (the running task is left alone), or the thread could not be started.
  Status start(const std::string& id, Task fn);
  // Ends the Context of the task running under id; false when none runs.
  bool cancel(const std::string& id);
  bool running(const std::string& id) const;
  // Waits until no task runs under id or ctx ends (then the context's error).
  Status waitFor(const std::string& id, const Context& ctx);
  // How many tasks run now.
  size_t size() const;
  // Ends the Context of every running task.
  void cancelAll();
  // Waits until every task has returned or deadline passes; the ids of tasks still running.
  std::vector<std::string> join(SteadyClock::time_point deadline);
  // Waits until every task has returned, however long that takes.
  void wait();

 private:
  struct Entry {
    uint64_t serial = 0;
    CancelFunc cancel;
    std::thread thread;
  };
  void finished(const std::string& id, uint64_t serial);
  void joinFinished();

  Context parent_;
  mutable std::mutex mu_;  // guards everything below
  std::condition_variable ended_;
  std::map<std::string, Entry> running_;
  std::vector<std::thread> finished_;  // threads whose task has returned, not yet joined
  uint64_t nextSerial_ = 1;
};

}  // namespace dsx
