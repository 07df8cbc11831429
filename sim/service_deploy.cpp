/*
 * Derives a model service's start-up progress from elapsed simulated time, so no stage is stored
 * or advanced between calls. One stage table supplies both the total duration and the walk to the
 * current stage. Status settles first whether the start-up has ended, then reports its outcome or
 * the stage in progress.
 */
#include "sim/service_deploy.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/time.hpp"

namespace dsx::sim {

namespace {

struct Stage {
  const char* word;
  double ScenarioTimings::*seconds;
  const char* message;
};

// Order matters: the status walk adds up these lengths in sequence to find the current stage.
constexpr std::array<Stage, 5> kStages{{
    {"starting", &ScenarioTimings::StartingSeconds, "starting the container"},
    {"loading_weights", &ScenarioTimings::LoadingWeightsSeconds, "loading safetensors weights"},
    {"initializing_kv", &ScenarioTimings::InitializingKVSeconds, "initializing the KV cache"},
    {"compiling_kernels", &ScenarioTimings::CompilingKernelsSeconds, "compiling CUDA kernels"},
    {"health_check", &ScenarioTimings::HealthCheckSeconds, "waiting for /v1/models"},
}};

double totalSeconds(const ScenarioTimings& t) {
  double sum = 0;
  for (const auto& s : kStages)
    sum += t.*(s.seconds);
  return sum;
}

}  // namespace

double ServiceDeploy::duration() const {
  if (failed())
    return FailsAfter ? *FailsAfter : Timings.StartingSeconds + Timings.LoadingWeightsSeconds / 2;
  return totalSeconds(Timings);
}

HostServiceDeployStatus ServiceDeploy::status(double now, double speed) const {
  HostServiceDeployStatus r{.ServiceID = ServiceID, .AggregateProgress = true};
  double t = std::max(now - Start, 0.0);
  r.StartedAt = StartedAtUnix;
  r.UpdatedAt = Time::now().unixSeconds();
  if (finished(now)) {
    // Simulated seconds divided by speed give wall-clock seconds, rounded up: 50 s at speed 100 is
    // 0.5 s, reported as 1.
    r.FinishedAt = FinishedAtUnix > 0
                       ? FinishedAtUnix
                       : StartedAtUnix + static_cast<int64_t>(std::ceil(duration() / speed));
    r.UpdatedAt = r.FinishedAt;
    if (failed()) {
      r.Stage = r.Status = "failed";
      r.State = "exited";
      r.Health = "unhealthy";
      r.Error = r.Message = Failure;
      double total = totalSeconds(Timings);
      // Progress stays where the failure came: with the default timings, 15 of 50 s gives 30. The
      // cap keeps a failure at the very end below 100.
      r.Progress =
          total > 0 ? std::min<int64_t>(static_cast<int64_t>(duration() * 100 / total), 99) : 0;
    } else {
      r.Stage = "completed";
      r.Status = "completed";
      r.State = "running";
      r.Health = "healthy";
      r.Progress = 100;
      r.PhaseProgress = 100;
      r.Message = "service is running";
    }
    return r;
  }
  r.Status = "running";
  r.State = "running";
  r.Health = "starting";
  double total = totalSeconds(Timings);
  r.Progress = total > 0 ? std::clamp<int64_t>(static_cast<int64_t>(t * 100 / total), 0, 99) : 99;
  double from = 0;
  for (const auto& s : kStages) {
    double len = Timings.*(s.seconds);
    // The last stage takes any remainder, so rounding cannot leave the stage unset. With the
    // defaults, t = 15 falls in loading_weights, which began at 5: 10 of 20 s gives 50.
    if (t < from + len || &s == &kStages.back()) {
      r.Stage = s.word;
      r.Message = s.message;
      r.PhaseProgress =
          len > 0 ? std::clamp<int64_t>(static_cast<int64_t>((t - from) * 100 / len), 0, 99) : 99;
      break;
    }
    from += len;
  }
  return r;
}

}  // namespace dsx::sim
