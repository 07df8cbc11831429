// Clock: the simulator's time, running `speed` times faster than the wall clock.
//
// Every duration of the simulated world (a download at some bandwidth, a service's start-up
// stages, memory coming back after a stop) is measured on this clock, so one factor speeds the
// whole world up for tests without changing any figure in a scenario.
#pragma once

#include <algorithm>
#include <chrono>

#include "core/context.hpp"

namespace dsx::sim {

class Clock {
 public:
  explicit Clock(double speed = 1) : speed_(speed), start_(SteadyClock::now()) {}

  double speed() const { return speed_; }
  // Simulated seconds since the clock was made.
  double now() const {
    return std::chrono::duration<double>(SteadyClock::now() - start_).count() * speed_;
  }
  // How long simSeconds of simulated time take on the wall clock. A wait longer than a year
  // (a slow speed, a file at a trickle of a bandwidth) is a year: the conversion to the clock's
  // nanoseconds would overflow, and nobody waits that long.
  SteadyClock::duration real(double simSeconds) const {
    constexpr double kLongest = 365.0 * 24 * 60 * 60;
    if (!(simSeconds > 0)) return SteadyClock::duration::zero();
    return std::chrono::duration_cast<SteadyClock::duration>(
        std::chrono::duration<double>(std::min(simSeconds / speed_, kLongest)));
  }

 private:
  double speed_;
  SteadyClock::time_point start_;
};

}  // namespace dsx::sim
