// enrichDeploymentRecords: live figures for the record list, filled into the copies about to be
// answered (never into the store): the service's disk use on its pod and the memory the running
// model takes, plus identity fields old records lack.
//
// Each pod is asked each of its three questions (service disk resources, device resources,
// process status) at most once per call, through PodQuestions (shared with other requests), however
// many records share it, and a question a pod failed is not asked again in the same call. No
// failure is reported: a failed question only leaves the figures it would have supplied. Every
// pod's questions are set going at once, and the caller's thread waits for them: a pod that hangs
// keeps only the requests that need it waiting. A request whose context ends keeps the figures it
// had for pods not yet done. The questions of one pod, and its records, go in list order, so
// every record shows what asking one question after another would give it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "dsx/hostbridge/pod_questions.hpp"
#include "dsx/hostbridge/wire.hpp"
#include "dsx/records/record.hpp"

namespace dsx {

// Told of each pod's process status answer (on the caller's thread).
using ProcessStatusObserver =
    std::function<void(const std::string& serial, const WithError<ProcessStatus>& answer)>;

// runtimeImageSize is the disk figure of a record whose pod has not reported one. A "succeeded"
// record also gets its live serviceState (and accessible) from its pod's process status, which
// observe is told of.
void enrichDeploymentRecords(PodQuestions& pods, const Context& ctx,
                             std::vector<DeploymentRecord>& records, const std::string& userID,
                             std::string_view apiKey, int64_t runtimeImageSize,
                             const ProcessStatusObserver& observe = {});

// The memory a pod reports in use: the larger of memory and VRAM used, at least 0.
int64_t deviceUsedMemoryBytes(const HostDeviceResources& r);

}  // namespace dsx
