/*
 * Turns the begin and end calls of a run into histogram observations, log lines and listener
 * calls. The open step lives in open_, and end(outcome) is the one place that closes it: begin,
 * the destructor and timedStep all go through it.
 */
#include "dsx/metrics/step_timer.hpp"

#include <algorithm>

#include <cstdio>

#include "dsx/metrics/service_metrics.hpp"

namespace dsx {

StepTimer::StepTimer(DeploymentSubject subject, std::string_view kind, StepListener* listener)
    : subject_(std::move(subject)), kind_(kind), listener_(listener) {}

StepTimer::~StepTimer() {
  end(kOutcomeFailed);
}

void StepTimer::begin(std::string_view step) {
  // A repeated begin keeps the first start time, so the duration covers the whole step.
  if (open_ && open_->step == step) return;
  end(kOutcomeSucceeded);
  open_ = Open{std::string(step), SteadyClock::now()};
  logDeploymentEvent("step started", subject_, {{"kind", kind_}, {"step", step}});
  if (listener_) listener_->stepBegan(step, open_->start);
}

void StepTimer::end(std::string_view outcome) {
  if (!open_) return;
  const Open ended = std::move(*open_);
  open_.reset();
  const auto now = SteadyClock::now();
  const double seconds = std::chrono::duration<double>(now - ended.start).count();
  if (metrics::Histogram* h = serviceMetrics().stepSeries.find(ended.step, outcome))
    h->observe(seconds);
  char text[32];
  std::snprintf(text, sizeof text, "%.3f", seconds);
  logDeploymentEvent(
      "step finished", subject_,
      {{"kind", kind_}, {"step", ended.step}, {"outcome", outcome}, {"seconds", text}});
  if (listener_) listener_->stepEnded(ended.step, outcome, now);
}

void StepTimer::end(bool ok, const Context& ctx) {
  if (ok) return end(kOutcomeSucceeded);
  auto err = ctx.err();
  // Work that failed for a reason of its own still counts as canceled if ctx was cancelled by
  // then.
  end(err && err->isCanceled() ? kOutcomeCanceled : kOutcomeFailed);
}

void StepTimer::plan(std::string_view step, int64_t bytes) {
  if (listener_) listener_->stepPlanned(step, bytes);
}

void StepTimer::takenUp(std::optional<SteadyClock::time_point> began) {
  if (listener_ && open_) listener_->stepTakenUp(open_->step, began);
}

std::optional<SteadyClock::time_point> beganAt(const std::optional<Time>& wall) {
  if (!wall) return std::nullopt;
  // The two clocks share no zero, so the age is carried over: 90 s ago gives the steady now minus
  // 90 s, and 5 s ahead gives -5, raised to 0.
  const std::chrono::duration<double> ago(std::max(0.0, Time::now().secondsSince(*wall)));
  return SteadyClock::now() - std::chrono::duration_cast<SteadyClock::duration>(ago);
}

}  // namespace dsx
