// ServiceDeploy: the start-up of one model service on a pod, as a function of simulated time.
//
// A deploy walks the stages starting, loading_weights, initializing_kv, compiling_kernels and
// health_check for the scenario's durations and then completes; a pod with a configured deploy
// failure fails half-way through loading the weights instead, and a service whose model endpoint
// cannot listen fails when it would have begun to answer. Start and finish are reported as
// Unix seconds of the wall clock, since the caller compares them with its own clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "dsx/hostbridge/wire.hpp"
#include "sim/scenario.hpp"

namespace dsx::sim {

struct ServiceDeploy {
  std::string ServiceID;
  double Start = 0;            // simulated time
  int64_t StartedAtUnix = 0;   // wall clock
  int64_t FinishedAtUnix = 0;  // when set, the end reported (a start-up that ended earlier)
  std::string Failure;         // the pod's configured deploy failure, if any
  // When set, the simulated seconds from the start to the failure; else a failure comes
  // half-way through loading the weights.
  std::optional<double> FailsAfter;
  ScenarioTimings Timings;

  // Simulated seconds from the start to completion, or to the failure.
  double duration() const;
  bool failed() const { return !Failure.empty(); }
  bool finished(double now) const { return now - Start >= duration(); }
  // Finished and not failed: the model answers.
  bool running(double now) const { return finished(now) && !failed(); }

  HostServiceDeployStatus status(double now, double speed) const;
};

}  // namespace dsx::sim
