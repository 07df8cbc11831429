// Interrupted work: a deployment or a restart that was going when the service stopped (SIGTERM)
// or was killed. Nothing is resumed automatically, so such a record must not go on showing a
// bar frozen at a percentage of work that no longer runs: it ends where the user can take it up
// again (a new deployment, or a start).
#pragma once

#include <string_view>

#include "dsx/records/record.hpp"

namespace dsx {

inline constexpr std::string_view kMessageDeployInterrupted = "部署已中断";
inline constexpr std::string_view kDeployInterruptedError =
    "服务重启，部署已中断；已下载和传输的文件会保留，可以重新开始部署";
inline constexpr std::string_view kMessageStartInterrupted = "AI 模型启动已中断，模型文件已保留";
inline constexpr std::string_view kStartInterruptedError =
    "服务重启，AI 模型启动已中断，可以重新启动";

// Ends a record whose work was going (statusBlocksDeployment) as interrupted: a deployment becomes
// "failed" with message "部署已中断", a restart "stopped" with "AI 模型启动已中断，模型文件已保留";
// each with its error text, not accessible, finished now, one log entry. Progress stays. False (and
// no change) for any other status.
bool markInterrupted(DeploymentRecord& record);

}  // namespace dsx
