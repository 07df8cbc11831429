// runDeployment: the background run that carries one queued record to "succeeded", with the
// model answering at its address, or to "failed" with a reason the user can act on.
//
// The steps, in order: checking, artifacts (drive download, runtime image, transfer, cache;
// one deployment at a time), the pod's LAN address, the compose file, freeing memory, starting
// the service and waiting for its health, then the Pi Agent configuration and success. Every
// step reports through the progress writers; the first failure ends the record. A run that
// finds its record gone or cancelled does nothing; a run cancelled later (run_steps.hpp) leaves
// the record as the canceller set it and stops the model service again if it had sent its
// deploy.
#pragma once

#include <string>

#include "core/context.hpp"
#include "dsx/pipeline/pipeline_deps.hpp"
#include "dsx/pipeline/run_steps.hpp"

namespace dsx {

// Runs under taskCtx (the task owner's context, which shutdown and the cancel endpoint end),
// bounded by Timings::pipelineLimit in all and Timings::startupLimit from the service start.
RunEnd runDeployment(const PipelineDeps& deps, const Context& taskCtx, const std::string& id);

// The model's address on the pod: "http://<ip>:8005/v1" (an IPv6 address in brackets).
std::string modelAPIURL(std::string_view podIP);

}  // namespace dsx
