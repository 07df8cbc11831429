#include "dsx/artifacts/transfer_rate.hpp"

#include <chrono>

namespace dsx {

TransferRate::TransferRate(SteadyClock::duration window) : window_(window) {}

void TransferRate::add(SteadyClock::time_point at, int64_t moved) {
  samples_.push_back({at, moved});
  // Keep one sample at or beyond the window's start, so the average spans the whole window.
  while (samples_.size() > 2 && at - samples_[1].at >= window_)
    samples_.pop_front();
}

int64_t TransferRate::bytesPerSecond() const {
  if (samples_.size() < 2) return 0;
  const Sample& first = samples_.front();
  const Sample& last = samples_.back();
  const double seconds = std::chrono::duration<double>(last.at - first.at).count();
  if (seconds <= 0 || last.moved <= first.moved) return 0;
  return static_cast<int64_t>(static_cast<double>(last.moved - first.moved) / seconds);
}

}  // namespace dsx
