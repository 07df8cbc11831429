// The progress writers of a deployment run: each turns one report of a step into a change of
// the record through the one record update, whose rules keep progress from falling and stages
// from moving back. They must not be called with the state's lock held.
#pragma once

#include <string>

#include "core/context.hpp"
#include "dsx/artifacts/artifact_progress.hpp"
#include "dsx/catalog/runtime_image.hpp"
#include "dsx/hostbridge/wire.hpp"
#include "dsx/pipeline/deployment_state.hpp"
#include "dsx/startup/progress_model.hpp"
#include "dsx/startup/service_deploy.hpp"
#include "dsx/startup/service_progress.hpp"
#include "dsx/startup/startup_sequencer.hpp"

namespace dsx {

// Artifact snapshots on the deployment's scale (runtime image read once by the caller). The
// sink may be called from the thread that streams an upload.
ProgressSink artifactProgressWriter(DeploymentState& state, std::string id,
                                    RuntimeImageDescriptor image);

// A start-up report as the record's stage and figures: the start-up sequencer's emit in the
// pipeline; the status callback itself in a restart, which has no sequencer (rule Restart).
startupPhaseSequencer::Emit serviceProgressWriter(DeploymentState& state, std::string id,
                                                  EstimatedRule rule = EstimatedRule::Pipeline);

// While the health wait probes: the estimate for the time since the service was started,
// published through the sequencer.
HealthTickCallback healthWaitTick(startupPhaseSequencer& sequencer,
                                  SteadyClock::time_point serviceStart);
// The same estimate handed straight to publish (a restart's progress writer).
HealthTickCallback healthWaitTick(startupPhaseSequencer::Emit publish,
                                  SteadyClock::time_point serviceStart);

}  // namespace dsx
