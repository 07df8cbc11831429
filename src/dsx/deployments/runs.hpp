// DeploymentRuns: starts, cancels and tracks the background runs that carry records.
//
// Each run carries one record (runDeployment, or runStartService for the restart of a stopped
// service) on the task owner's thread for it, registered under the record id while it runs, so
// a run can be cancelled and waited for by id and shutdown can cancel and join every run. Only
// Deployments (deployments.hpp) decides when; this class only does it.
//
// A run that throws ends its record as failed (a restart: stopped) with a Chinese text, instead
// of ending the process.
#pragma once

#include <functional>
#include <map>
#include <mutex>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/task_group.hpp"
#include "dsx/pipeline/pipeline_deps.hpp"
#include "dsx/pipeline/run_steps.hpp"

namespace dsx {

inline constexpr std::string_view kRunInternalError = "服务内部错误，本次运行已结束: ";

class DeploymentRuns {
 public:
  // Called on the run's thread once a run of id has ended, with how it ended.
  using EndHook = std::function<void(const std::string& id, const RunEnd& end)>;

  DeploymentRuns(TaskGroup& tasks, PipelineDeps deps, EndHook ended = {})
      : tasks_(tasks), deps_(std::move(deps)), ended_(std::move(ended)) {}

  // Starts the run of the queued record id. Errors: a run for id is still going (it is left
  // alone), or its thread could not be started.
  Status start(const std::string& id);
  // Starts the restart of the "starting" record id (runStartService), with the same errors.
  Status restart(const std::string& id);
  // Starts the run that carries record id on after a restart of the service: its restart when it
  // is "starting", else its deployment; with the same errors.
  Status resume(const std::string& id);
  // Ends the run of id; false when none runs.
  bool cancel(const std::string& id) { return tasks_.cancel(id); }
  bool running(const std::string& id) const { return tasks_.running(id); }
  // Waits until no run of id is going (or ctx ends: its error) and answers how the last run of
  // id ended, forgetting it (nothing is known of a run that never ran or was already asked).
  Result<RunEnd> waitEnded(const std::string& id, const Context& ctx);

  const PipelineDeps& deps() const { return deps_; }

 private:
  Status launch(const std::string& id, bool restart);

  TaskGroup& tasks_;
  PipelineDeps deps_;
  EndHook ended_;
  std::mutex mu_;                       // guards ends_
  std::map<std::string, RunEnd> ends_;  // how the last run of each id ended
};

}  // namespace dsx
