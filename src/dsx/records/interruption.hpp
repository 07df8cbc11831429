// Interrupted work: a deployment or a restart that was going when the service stopped (SIGTERM, a
// kill, an update of the package, a reboot). When the service is back, the run goes on under the
// same record (resumed: one log entry says so), following what the host still does and redoing
// nothing done. A service that keeps dying while it carries a run must not take it up for ever:
// the kMaxResumes-th restart within one run is the last the run goes on after; at the next, the
// record ends interrupted where the user can take it up again (a new deployment, or a start).
//
// Why three: the platform starts a dead service again at once, so a run that brings the service
// down would otherwise loop for ever. A deployment of minutes meets an update of the package, a
// reboot or one crash, rarely more; three more attempts, each of which only checks again what is
// done, cost little, and the fourth restart within the same run is taken as the loop it is.
#pragma once

#include <string_view>

#include "dsx/records/record.hpp"

namespace dsx {

inline constexpr int kMaxResumes = 3;

inline constexpr std::string_view kDeployResumedLog =
    "服务已重启，部署从中断处继续，已完成的部分不会重做";
inline constexpr std::string_view kStartResumedLog = "服务已重启，继续启动 AI 模型";
inline constexpr std::string_view kResumesExhaustedLog =
    "服务在本次部署中已连续重启 3 次，不再自动继续";
static_assert(kMaxResumes == 3, "kResumesExhaustedLog names the bound");

inline constexpr std::string_view kMessageDeployInterrupted = "部署已中断";
inline constexpr std::string_view kDeployInterruptedError =
    "服务重启，部署已中断；已下载和传输的文件会保留，可以重新开始部署";
inline constexpr std::string_view kMessageStartInterrupted = "AI 模型启动已中断，模型文件已保留";
inline constexpr std::string_view kStartInterruptedError =
    "服务重启，AI 模型启动已中断，可以重新启动";

// What a restart of the service makes of a record whose work was going.
enum class AfterRestart {
  NotUnderWay,  // the record's work was not going: nothing changed
  Resumed,      // its run goes on: Resumes counted, one log entry
  Interrupted,  // its run was taken up kMaxResumes times already: ended by markInterrupted
};

// Takes up the record again after a restart of the service: resumed (at its run's first stage,
// "checking" or "starting", its message and one log entry saying it goes on; the figures of the
// step it was in cleared, its overall figures kept), or interrupted once its run has been resumed
// kMaxResumes times (a log entry says why before the interruption's own).
AfterRestart takeUpAfterRestart(DeploymentRecord& record);

// Ends a record whose work was going (statusBlocksDeployment) as interrupted: a deployment becomes
// "failed" with message "部署已中断", a restart "stopped" with "AI 模型启动已中断，模型文件已保留";
// each with its error text, not accessible, finished now, one log entry. Progress stays. False (and
// no change) for any other status.
bool markInterrupted(DeploymentRecord& record);

}  // namespace dsx
