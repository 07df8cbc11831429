#include "dsx/artifacts/stall_watch.hpp"

namespace dsx {

std::string stalledMessage(int64_t seconds, std::string_view waitingFor) {
  return "传输已停滞：超过 " + std::to_string(seconds) + " 秒没有新的数据，正在等待" +
         std::string(waitingFor);
}

ArtifactProgress StallWatch::look(ArtifactProgress p, SteadyClock::time_point now) {
  // A report without byte counts (an image the pod imports, a job still queued) shows nothing
  // that could stand still: its step is timed against its expectation instead. The watch starts
  // afresh once bytes are counted again.
  if (p.TotalBytes <= 0) {
    seen_ = false;
    return p;
  }
  if (!seen_ || p.CurrentBytes != bytes_) {
    seen_ = true;
    bytes_ = p.CurrentBytes;
    movedAt_ = now;
    return p;
  }
  // A step that has nothing left to move is done, not stalled.
  if (now - movedAt_ < after_ || (p.TotalBytes > 0 && p.CurrentBytes >= p.TotalBytes)) return p;
  p.SpeedBytesPerSecond = 0;
  p.ETASeconds = 0;
  // The same text for the whole stall: the record logs every change of its message.
  p.Stall =
      stalledMessage(std::chrono::duration_cast<std::chrono::seconds>(after_).count(), waitingFor_);
  return p;
}

}  // namespace dsx
