// StallWatch: says so when a step that moves bytes has moved none for a while.
//
// A download, an image load or a transfer can stop moving without failing: a host job that no
// longer advances, a pod that no longer reads. Its last speed would then stay on the record as if
// bytes still flowed. Fed every progress report of the step, in order (reports keep coming while
// nothing moves: the job loops poll every Timings::jobPoll), the watch passes each one on as it
// is until the step's bytes have not moved for Timings::transferStall; from then on the report
// says speed 0, no step time left, and (ArtifactProgress::Stall) a message that names the stall
// and what the step is waiting for, which the record shows instead of the
// step's own. The first report whose bytes moved is passed on as it is again. Only a step's own
// byte count can stall: a report that counts no bytes (TotalBytes 0: an image the pod imports)
// is passed on as it is and starts the watch afresh.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "dsx/artifacts/artifact_progress.hpp"

namespace dsx {

// What each byte step waits for while it stalls, as its message says it.
inline constexpr std::string_view kWaitingForDownload = "网络存储的下载任务继续下载";
inline constexpr std::string_view kWaitingForImageLoad = "算力舱继续导入运行镜像";
inline constexpr std::string_view kWaitingForTransfer = "算力舱继续接收模型文件";

// The message of a step that has moved no byte for more than `seconds`, waiting for `waitingFor`.
std::string stalledMessage(int64_t seconds, std::string_view waitingFor);

class StallWatch {
 public:
  StallWatch(SteadyClock::duration after, std::string_view waitingFor)
      : after_(after), waitingFor_(waitingFor) {}

  // The report as it should be shown at `now`.
  ArtifactProgress look(ArtifactProgress p, SteadyClock::time_point now);

 private:
  const SteadyClock::duration after_;
  const std::string_view waitingFor_;
  bool seen_ = false;
  int64_t bytes_ = 0;
  SteadyClock::time_point movedAt_{};
};

}  // namespace dsx
