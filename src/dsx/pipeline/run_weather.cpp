/*
 * Turns the start and end of a host outage into a note on the run's record, a log line each and a
 * pause of its time left. Repeated waits renew the note only.
 */
#include "dsx/pipeline/run_weather.hpp"

#include <cmath>

#include "core/log.hpp"

namespace dsx {

void RunWeather::waiting(const WeatherWait& wait) {
  bool first = false;
  {
    std::lock_guard lock(mu_);
    first = !out_;
    out_ = true;
  }
  if (first) {
    logLine("deployment " + id_ + ": " + std::string(wait.action) +
            ": the host failed for a moment, trying again: " + wait.cause.detail());
    // Held before the update below, whose figures would otherwise be estimated anew.
    state_.holdTimeLeft(true);
  }
  const auto seconds =
      static_cast<int64_t>(std::ceil(std::chrono::duration<double>(wait.wait).count()));
  const std::string message = weatherMessage(wait.cause.text(), wait.action, seconds, wait.attempt);
  // before_ is only touched within changes, which the records' lock takes one at a time.
  state_.updateRecord(id_, [&](DeploymentRecord& r) {
    // A second wait finds the first one's note here; saving that would lose the step's own
    // message.
    if (!hasRetryNote(r.Message)) before_ = r.Message;
    r.Message = message;
  });
}

void RunWeather::cleared(std::string_view action, SteadyClock::duration lasted) {
  {
    std::lock_guard lock(mu_);
    if (!out_) return;
    out_ = false;
  }
  logLine("deployment " + id_ + ": " + std::string(action) + ": the host answers again after " +
          std::to_string(std::chrono::duration_cast<std::chrono::seconds>(lasted).count()) + " s");
  // The pause is counted before the hold ends, so the next estimate already includes it.
  timeLeft_.paused(lasted);
  state_.holdTimeLeft(false);
  state_.updateRecord(id_, [&](DeploymentRecord& r) {
    // A message written by the step meanwhile is kept.
    if (hasRetryNote(r.Message)) r.Message = before_;
  });
}

}  // namespace dsx
