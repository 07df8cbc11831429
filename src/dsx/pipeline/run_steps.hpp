// What the deployment run and the restart of a stopped service share: the settings they read
// from their copy of the record, the memory figures the memory step leaves on the record, the
// end of a run's context on every way out, and how a run that was cancelled leaves the pod.
//
// A run is cancelled by whoever ends its record first: the cancel or delete of the record, the
// shutdown of the service, or any change that the record refuses because it was finished or
// deleted meanwhile. The canceller owns the record's outcome, so a cancelled run writes no
// failure of its own; it only makes sure that no model service it started keeps running.
#pragma once

#include <atomic>
#include <cstdint>
#include <optional>
#include <string>

#include "core/context.hpp"
#include "dsx/artifacts/host_jobs.hpp"
#include "dsx/memory/assessment.hpp"
#include "dsx/metrics/step_timer.hpp"
#include "dsx/pipeline/pipeline_deps.hpp"
#include "dsx/pipeline/time_left.hpp"
#include "dsx/records/record.hpp"
#include "dsx/records/store.hpp"
#include "dsx/startup/service_deploy.hpp"

namespace dsx {

// Ends a context on every way out of a scope.
struct CancelOnExit {
  CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

// How a run ended, for the owner of the runs: whether it sent the service deploy, so that the
// service may exist on the pod whatever the record says.
struct RunEnd {
  bool serviceDeploySent = false;
};

// The records as one run sees them: a change that the record refuses (it was finished or
// deleted by someone else) cancels the run, since nobody wants what it would still do. Each
// change of a record still under way also sets the run's time left, from timeLeft, and the share
// of the run done by time since the run began (overallPercent: never going back, moving at the
// pace the time left tells). Once told, both stay on every change until the run ends; a run taken
// up again after a restart of the service carries on from the figures its record last told
// (carryOn).
class RunState final : public DeploymentState {
 public:
  RunState(DeploymentState& inner, CancelFunc cancelRun, TimeLeft& timeLeft)
      : inner_(inner),
        cancelRun_(std::move(cancelRun)),
        timeLeft_(timeLeft),
        began_(SteadyClock::now()) {}
  std::optional<DeploymentRecord> copyRecord(const std::string& id) const override {
    return inner_.copyRecord(id);
  }
  bool updateRecord(const std::string& id, const RecordChange& change) override;
  // Starts from the figures the record tells (none for a record not under way): the time left
  // stays until a new one is told, and the share done never goes below its overallPercent.
  // Before the first change.
  void carryOn(const DeploymentRecord& record);
  // Brings the record's figures up to date with nothing else changed; false when it is gone or
  // finished (the run is not cancelled for that: whoever ended the record owns that).
  bool refreshFigures(const std::string& id) {
    return inner_.updateRecord(id, [this](DeploymentRecord& r) { setFigures(r); });
  }
  void withRecordsLocked(const std::function<void(RecordStore&)>& edit) override {
    inner_.withRecordsLocked(edit);
  }
  std::optional<Device> cachedDevice(const std::string& userID,
                                     const std::string& serialNumber) const override {
    return inner_.cachedDevice(userID, serialNumber);
  }
  // While held (a step waits out a host that is away), the time left stays as last told instead
  // of counting down: nothing moves, so the run ends later by the wait.
  void holdTimeLeft(bool held) { held_ = held; }

 private:
  DeploymentState& inner_;
  CancelFunc cancelRun_;
  TimeLeft& timeLeft_;
  const SteadyClock::time_point began_;
  std::atomic<bool> held_{false};
  // The figures of a change; runs within it, under the records' lock.
  void setFigures(DeploymentRecord& r);

  // Set within a change, under the records' lock:
  int64_t overall_ = 0;                             // the last time left told, 0 before the first
  double share_ = 0;                                // of the run done, 0..1
  std::optional<SteadyClock::time_point> shareAt_;  // when share_ was last moved
  int percent_ = 0;                                 // the largest share told so far
};

// deps as the run uses them: the same parts, the records seen through state, the steps timed
// by steps, the host work kept in jobs, the waits for the host heard by weather.
inline PipelineDeps runDeps(const PipelineDeps& deps, DeploymentState& state, StepTimer& steps,
                            HostJobs& jobs, WeatherListener& weather) {
  PipelineDeps run{.state = state,
                   .artifacts = deps.artifacts,
                   .artifactToken = deps.artifactToken,
                   .dataDir = deps.dataDir,
                   .releases = deps.releases,
                   .figures = deps.figures,
                   .stopping = deps.stopping};
  run.artifacts.steps = &steps;
  run.artifacts.jobs = &jobs;
  run.artifacts.weather = &weather;
  return run;
}

// Whether ctx ended by cancellation (not by its deadline): the run stops without writing.
bool runCancelled(const Context& ctx);

// What a cancelled run leaves on the pod: a model service it had sent the deploy of is stopped
// again (stopAbandonedService), unless the run leaves because the service stops (jobs.leaving()):
// it goes on after the restart and follows that deploy.
void leavePodAfterCancel(const PipelineDeps& deps, const HostJobs& jobs,
                         const DeploymentRecord& snapshot);

// Stops the model service on the pod of snapshot again, after a run that had sent its deploy
// was cancelled: the host finishes a deploy it has begun although our call was aborted. Runs
// under a fresh context of Timings::jobCancelTimeout, since the run's own has ended; a failure
// is logged.
void stopAbandonedService(const PipelineDeps& deps, const DeploymentRecord& snapshot);

// The pod of snapshot as the host lists the user's pods now (nullopt when it lists none such).
// Error: "读取算力舱失败: " and the cause.
inline constexpr std::string_view kActionListPods = "读取算力舱";
Result<std::optional<Device>> listedPod(const PipelineDeps& deps, const Context& ctx,
                                        const DeploymentRecord& snapshot);

// The deployment's settings as the record asked for them; records of the older request form
// carry MaxNumSeqs instead of Concurrency and no context length (65,536).
struct RunSettings {
  int64_t concurrency;
  int64_t contextLength;
  std::string provider;  // "modelscope" when the record names none
  bool olderForm;        // a preset mode without Concurrency
};

RunSettings settingsOf(const DeploymentRecord& r);

// Frees the pod's memory under the consent in snapshot (the run's copy of record id), then
// leaves the memory figures and that consent on the record; the run's step "memory". Error:
// "检查或释放统一内存失败: " and the cause.
Status freeMemoryForRun(const PipelineDeps& deps, const Context& ctx, const std::string& id,
                        const DeploymentRecord& snapshot);

// Why the model service did not come up: the text the record shows (the deploy's failure text, or
// "模型服务健康检查失败: " and the wait's), and whether the deploy itself succeeded and only the
// health wait failed (the service was started, so the record keeps its address).
struct ServiceStartFailure {
  bool healthWait = false;
  Error failure;  // its text is what the record shows; its cause what the host said
};

// Deploys the model service from compose (the run's step "startup") and waits until the model
// answers (step "health"), both under serviceCtx (which bounds them together); serviceStart is
// when the start-up began. The deploy is kept in jobs (kJobServiceDeploy) as sent: a deploy the
// run sent before a restart of the service is followed (followServiceDeploy), and sent only if
// the host never had it. end notes that the deploy was sent; steps times the two steps.
std::optional<ServiceStartFailure> startModelService(
    const ServiceTarget& target, const Context& serviceCtx, const std::string& compose,
    const ServiceStatusCallback& onStatus, const HealthTickCallback& onTick,
    const Time& serviceStart, RunEnd& end, StepTimer& steps, HostJobs& jobs);

// When the run sent its deploy before a restart of the service: then the memory step is behind
// it, and the deploy is followed.
bool deploySentBefore(const HostJobs& jobs);

}  // namespace dsx
