/*
 * Builds the callbacks through which a run's steps reach its record. Artifact and service reports
 * are applied inside updateRecord, while health ticks turn elapsed time into an estimated status
 * and pass it to a publish callback.
 */
#include "dsx/pipeline/progress_writers.hpp"

#include "dsx/catalog/model_service.hpp"
#include "dsx/startup/progress_model.hpp"

namespace dsx {

ProgressSink artifactProgressWriter(DeploymentState& state, std::string id,
                                    RuntimeImageDescriptor image) {
  // id and image move into the sink, but state is only referenced and must outlive it.
  return [&state, id = std::move(id), image = std::move(image)](ArtifactProgress p) {
    state.updateRecord(id, [&](DeploymentRecord& r) { applyArtifactProgress(r, p, image); });
  };
}

startupPhaseSequencer::Emit serviceProgressWriter(DeploymentState& state, std::string id,
                                                  EstimatedRule rule) {
  return [&state, id = std::move(id), rule](const HostServiceDeployStatus& s) {
    state.updateRecord(id, [&](DeploymentRecord& r) { applyServiceStatus(r, s, rule); });
  };
}

HealthTickCallback healthWaitTick(startupPhaseSequencer& sequencer,
                                  SteadyClock::time_point serviceStart) {
  return healthWaitTick([&sequencer](const HostServiceDeployStatus& s) { sequencer.Publish(s); },
                        serviceStart);
}

HealthTickCallback healthWaitTick(startupPhaseSequencer::Emit publish,
                                  SteadyClock::time_point serviceStart) {
  // The tick's own argument is ignored: 30 s after serviceStart the estimate is for 30 s, whenever
  // the wait itself began.
  return [publish = std::move(publish), serviceStart](Elapsed) {
    publish(estimatedServiceStatusAt(SteadyClock::now() - serviceStart, kModelServiceID));
  };
}

}  // namespace dsx
