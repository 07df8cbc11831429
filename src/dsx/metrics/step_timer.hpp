// StepTimer: the durations of the steps of one run (download, verify, transfer, image, cache,
// memory, startup, health), each observed in vela_dsx_deployment_step_seconds under its step and
// outcome and logged as "deployment step started" and "deployment step finished … seconds=…".
//
// At most one step is open at a time: beginning a step ends the open one as succeeded (a host's
// download job moves from downloading to verifying without a call of ours in between). A step's
// outcome is "succeeded", "canceled" when the run was cancelled (by a cancel, a delete or the
// shutdown), or "failed" (an error, also a deadline). Work between the steps (the artifact turn,
// the compose file) belongs to no step. A timer is used by its run's thread only. A listener, when
// given, is told of each step as it begins and ends, and of the bytes a step ahead will move (the
// run's estimate of its time left).
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/time.hpp"
#include "dsx/metrics/deployment_events.hpp"
#include "dsx/metrics/service_metrics.hpp"

namespace dsx {

class StepListener {
 public:
  virtual ~StepListener() = default;
  virtual void stepBegan(std::string_view step, SteadyClock::time_point at) = 0;
  virtual void stepEnded(std::string_view step, std::string_view outcome,
                         SteadyClock::time_point at) = 0;
  // A step ahead will move this many bytes.
  virtual void stepPlanned(std::string_view step, int64_t bytes) = 0;
  // The open step follows host work begun before a restart of the service (at began, when that is
  // known): it was not watched whole.
  virtual void stepTakenUp(std::string_view step, std::optional<SteadyClock::time_point> began) {
    (void)step;
    (void)began;
  }
};

class StepTimer {
 public:
  // kind: kRunKindDeploy or kRunKindRestart; listener, when not null, outlives the timer.
  StepTimer(DeploymentSubject subject, std::string_view kind, StepListener* listener = nullptr);
  // A step still open (the run ended by an exception) ends as failed.
  ~StepTimer();
  StepTimer(const StepTimer&) = delete;
  StepTimer& operator=(const StepTimer&) = delete;

  // Begins step (one of the kStep* names); nothing when it is the open one.
  void begin(std::string_view step);
  // Ends the open step with outcome (kOutcomeSucceeded, kOutcomeFailed, kOutcomeCanceled);
  // nothing when none is open.
  void end(std::string_view outcome);
  // Ends the open step by how a step's work ended: succeeded when ok, else canceled or failed
  // by ctx.
  void end(bool ok, const Context& ctx);
  // Tells the listener that step, ahead or open, will move bytes (the memory step: will wait for
  // that much memory to come back).
  void plan(std::string_view step, int64_t bytes);
  // The open step follows host work begun before a restart of the service, at began when known.
  void takenUp(std::optional<SteadyClock::time_point> began = std::nullopt);

 private:
  struct Open {
    std::string step;
    SteadyClock::time_point start;
  };
  const DeploymentSubject subject_;
  const std::string kind_;
  StepListener* const listener_;
  std::optional<Open> open_;
};

// Runs work (a call answering a Result or a Status) as step of the run timed by steps; steps
// null runs it untimed (a step run on its own, in a test).
template <class Work>
auto timedStep(StepTimer* steps, std::string_view step, const Context& ctx, Work&& work) {
  if (!steps) return work();
  steps->begin(step);
  auto result = work();
  steps->end(result.has_value(), ctx);
  return result;
}

// The steady-clock moment of a wall-clock time gone by (now for one ahead); nullopt for none.
std::optional<SteadyClock::time_point> beganAt(const std::optional<Time>& wall);

}  // namespace dsx
