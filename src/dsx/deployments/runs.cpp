/*
 * Runs each record's work as a task named by the record id and keeps how it ended until someone
 * asks. start, restart and resume differ just in the flag they give launch, whose task stores the
 * end and then calls the hook; waitEnded first waits for the task, then takes the stored end out.
 */
#include "dsx/deployments/runs.hpp"

#include <exception>

#include "core/log.hpp"
#include "dsx/pipeline/record_outcome.hpp"
#include "dsx/pipeline/run_deployment.hpp"
#include "dsx/pipeline/run_start_service.hpp"

namespace dsx {

Status DeploymentRuns::start(const std::string& id) {
  return launch(id, false);
}

Status DeploymentRuns::restart(const std::string& id) {
  return launch(id, true);
}

Status DeploymentRuns::resume(const std::string& id) {
  auto r = deps_.state.copyRecord(id);
  return launch(id, r && r->Status == kStatusStarting);
}

Status DeploymentRuns::launch(const std::string& id, bool restart) {
  {
    std::lock_guard lock(mu_);
    // Forgets the previous run's end, so that waitEnded cannot report it as the result of this
    // run.
    ends_.erase(id);
  }
  return tasks_.start(id, [this, id, restart](const Context& ctx) {
    RunEnd end;
    try {
      end = restart ? runStartService(deps_, ctx, id) : runDeployment(deps_, ctx, id);
    } catch (const std::exception& e) {
      // The boundary of a run: the record says it ended, the process goes on.
      logLine("deployment " + id + ": run ended by an exception: " + e.what());
      const std::string reason = std::string(kRunInternalError) + e.what();
      if (restart) {
        finishStart(deps_.state, id, reason);
      } else {
        finishRecord(deps_.state, id, reason, "");
      }
      end.serviceDeploySent = true;  // not known: assume the worst
    }
    {
      // Stored before the task returns, so waitEnded finds it once its wait is over.
      std::lock_guard lock(mu_);
      ends_[id] = end;
    }
    // Called after mu_ is released, so the hook does not run under the lock that guards ends_.
    if (ended_) ended_(id, end);
  });
}

Result<RunEnd> DeploymentRuns::waitEnded(const std::string& id, const Context& ctx) {
  if (auto waited = tasks_.waitFor(id, ctx); !waited) return fail(waited.error());
  std::lock_guard lock(mu_);
  auto it = ends_.find(id);
  if (it == ends_.end()) return RunEnd{};
  RunEnd end = it->second;
  ends_.erase(it);
  return end;
}

}  // namespace dsx
