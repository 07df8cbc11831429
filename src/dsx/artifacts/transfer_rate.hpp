// TransferRate: how fast bytes have been moving, as a moving average over a short window.
//
// The service's own upload to a pod has no host to report its speed, so the transfer measures
// it: each progress report adds (when, bytes moved so far), and the speed is the bytes moved
// between the oldest report still inside the window and the newest, over the time between
// them. Reports come about once a second, so a window of a few seconds smooths out the bumps of
// one report without hiding a slowdown for long. Nothing moving (no report yet, a single one,
// or the same count across the window) is a speed of 0, which the record leaves out.
#pragma once

#include <cstdint>
#include <deque>

#include "core/context.hpp"

namespace dsx {

class TransferRate {
 public:
  explicit TransferRate(SteadyClock::duration window);

  // Bytes moved in all by `at`; counts never go down and times never go back.
  void add(SteadyClock::time_point at, int64_t moved);

  // Bytes per second over the window, truncated; 0 when nothing moved in it.
  int64_t bytesPerSecond() const;

 private:
  struct Sample {
    SteadyClock::time_point at;
    int64_t moved;
  };
  SteadyClock::duration window_;
  std::deque<Sample> samples_;  // oldest first; the first is the last one at least window old
};

}  // namespace dsx
