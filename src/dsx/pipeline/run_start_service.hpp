// runStartService: the background restart of a stopped deployment's service, which brings the
// record from "starting" to "succeeded" with the model answering again, or back to "stopped"
// with the reason. Never "failed": the model files stay on the pod and the user may try again.
//
// A restart repeats no download or transfer. Its steps, in order: the user's pods fetched
// fresh (the pod must be online with a usable LAN address), the pod's model store asked whether
// it is complete (no digest checks), the compose file, freeing memory, starting the service and
// waiting for its health, then the Pi Agent configuration and success. There is no start-up
// sequencer: host reports and estimates reach the record directly.
#pragma once

#include "core/error.hpp"

#include <string>
#include <string_view>

#include "core/context.hpp"
#include "dsx/pipeline/deployment_state.hpp"
#include "dsx/pipeline/pipeline_deps.hpp"
#include "dsx/pipeline/run_steps.hpp"

namespace dsx {

inline constexpr std::string_view kMessageStartFailed = "AI 模型启动失败，模型文件已保留";
inline constexpr std::string_view kPodUnreachable = "算力舱离线或没有可用 LAN IP";
inline constexpr std::string_view kModelStoreIncomplete =
    "算力舱模型缓存不完整，请重新部署以恢复模型文件";

// Carries the "starting" record id; a record that is gone or no longer "starting" is left
// alone. Runs under taskCtx (the task owner's context, which shutdown and delete end), bounded
// by Timings::pipelineLimit in all and Timings::startupLimit from the service start. Cancelled,
// it behaves as runDeployment does (run_steps.hpp).
RunEnd runStartService(const PipelineDeps& deps, const Context& taskCtx, const std::string& id);

// Ends a restart that did not reach health: status and stage "stopped", message
// "AI 模型启动失败，模型文件已保留", Error the reason (publicServiceText), not accessible, no
// memory in use, finished now. Progress stays where the restart left it. The restart's end is
// counted and logged when the record takes the change. False when the record
// refused the change (finished or deleted meanwhile).
bool finishStart(DeploymentState& state, const std::string& id, std::string_view reason);
// The same for a failure whose text is the reason; the log line also tells its causes.
bool finishStart(DeploymentState& state, const std::string& id, const Error& failure);

}  // namespace dsx
