// RunWeather: what a run shows while one of its steps waits out a host or a pod that is away.
//
// Each wait puts the step's plain reason on the record (weatherMessage: what failed, what the step
// will go on with, when and which try), which the record logs once for the whole outage; the
// outage's end puts back the message the step showed before it, logged as going on. The service's
// own log gets one line when an outage begins, with the failure as the host or the HTTP library
// told it, and one when it ends. While it lasts the run's time left stands where it was, so that
// it ends later by the wait (TimeLeft::paused).
#pragma once

#include <mutex>
#include <string>

#include "dsx/hostbridge/host_weather.hpp"
#include "dsx/pipeline/run_steps.hpp"
#include "dsx/pipeline/time_left.hpp"

namespace dsx {

class RunWeather final : public WeatherListener {
 public:
  RunWeather(RunState& state, std::string id, TimeLeft& timeLeft)
      : state_(state), id_(std::move(id)), timeLeft_(timeLeft) {}

  void waiting(const WeatherWait& wait) override;
  void cleared(std::string_view action, SteadyClock::duration lasted) override;

 private:
  RunState& state_;
  const std::string id_;
  TimeLeft& timeLeft_;
  std::mutex mu_;
  bool out_ = false;    // an outage is under way (mu_)
  std::string before_;  // the message the step showed before it (changed only within a change)
};

}  // namespace dsx
