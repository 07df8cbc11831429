/*
 * Turns start-up reports into an orderly sequence of stages: earlier stages are dropped, skipped
 * ones are filled in, and a new stage waits until the previous one has been shown for the dwell
 * time. Publish and Finish hold the turn token throughout, waits included, so the last stage, its
 * time and the service ID are used by one caller at a time. Reports that map to no start-up stage,
 * such as plain failures, go straight to the callback and leave that state alone. Finish is meant
 * to come last.
 */
#include "dsx/startup/startup_sequencer.hpp"

#include <algorithm>

#include "core/strings.hpp"
#include "dsx/startup/progress_bands.hpp"
#include "dsx/startup/service_progress.hpp"

namespace dsx {

namespace {

// Takes the turn for the life of the object, unless the context ended while waiting for it.
class Turn {
 public:
  Turn(Token& token, const Context& ctx) : token_(token), held_(token.acquire(ctx).has_value()) {}
  ~Turn() {
    // Releasing a turn that was never acquired would let two callers in at once.
    if (held_) token_.release();
  }
  explicit operator bool() const { return held_; }

 private:
  Token& token_;
  bool held_;
};

}  // namespace

std::string startupStageName(std::string_view stage) {
  std::string word = toLower(trim(stage));
  // Stage indexes count from 1, so a word that is not a start-up stage gives nothing above 0.
  return startupStageIndex(word) > 0 ? word : "";
}

std::string sequencedStartupStage(const HostServiceDeployStatus& report) {
  if (auto name = startupStageName(report.Stage); !name.empty()) return name;
  std::string status = toLower(trim(report.Status));
  if (isOneOf(status, {"failed", "error", "canceled", "cancelled"})) return "";
  std::string stage = toLower(trim(report.Stage));
  if (isOneOf(stage, {"error", "failed", "canceled", "cancelled"})) return "";
  // Tested after the failure words, so stage "ready" with status "failed" is not shown as
  // health_check.
  if (isOneOf(stage, {"ready", "waiting", "complete", "completed", "succeeded"})) {
    return std::string(kStageHealthCheck);
  }
  if (isOneOf(status, {"complete", "completed", "succeeded"})) {
    return std::string(kStageHealthCheck);
  }
  return explicitServiceStartupPhase(report.Stage,
                                     toLower(trim(report.Message + " " + report.CurrentLayer)));
}

HostServiceDeployStatus startupPhaseStatusFrom(std::string_view stage, int64_t percent,
                                               const HostServiceDeployStatus& from) {
  const StartupStage& shown = startupStageOrStarting(stage);
  HostServiceDeployStatus s = estimatedServiceStatus();
  s.ServiceID = from.ServiceID;
  // Keeps the start time of the host's record on a status that is otherwise made up.
  s.StartedAt = from.StartedAt;
  s.Stage = stage;
  s.PhaseProgress = std::clamp<int64_t>(percent, 0, 100);
  s.Progress = belowCompletion(bandPercent(shown.band(), s.PhaseProgress));
  s.Message = shown.message;
  return s;
}

startupPhaseSequencer::startupPhaseSequencer(Context ctx, SteadyClock::duration dwell, Emit emit)
    : ctx_(std::move(ctx)), dwell_(dwell), emit_(std::move(emit)) {}

void startupPhaseSequencer::Publish(const HostServiceDeployStatus& report) {
  if (!emit_) return;
  Turn turn(turn_, ctx_);
  // The context ended while waiting for the turn, so the report is dropped.
  if (!turn) return;
  if (!report.ServiceID.empty()) serviceID_ = report.ServiceID;
  std::string stage = sequencedStartupStage(report);
  if (stage.empty()) {
    emit_(report);
    return;
  }
  publishStartup(stage, report);
}

bool startupPhaseSequencer::Finish() {
  if (!emit_) return true;
  Turn turn(turn_, ctx_);
  if (!turn) return false;
  HostServiceDeployStatus from;
  from.ServiceID = serviceID_;
  auto done = startupPhaseStatusFrom(kStageHealthCheck, 100, from);
  // If stages are still missing, this first plays them one dwell apart; if health_check is already
  // showing, the 100 % report goes out at once.
  publishStartup(sequencedStartupStage(done), done);
  // Holds the last stage for the rest of its dwell; false means the context ended first.
  return waitForMinimumDwell();
}

void startupPhaseSequencer::publishStartup(std::string_view stage,
                                           const HostServiceDeployStatus& report) {
  const int i = startupStageIndex(stage);
  const int j = startupStageIndex(lastStage_);
  if (j > 0 && i < j) return;  // a later stage is already on show
  if (j > 0 && i == j) {
    emit_(report);  // the current stage again: no wait, and the dwell is not extended
    return;
  }
  auto stages = startupStages();
  // With stage 2 showing and a report for stage 5, stages 3 and 4 are made up from entries 2 and 3
  // of the zero-based list, each after its own wait. With nothing shown yet j is 0, so filling
  // starts at stage 1.
  for (int skipped = j + 1; skipped < i; ++skipped) {
    if (!waitForMinimumDwell()) return;
    emitSynthetic(stages[skipped - 1].word, report);
  }
  if (!waitForMinimumDwell()) return;
  emitCurrent(stage, report);
}

bool startupPhaseSequencer::waitForMinimumDwell() {
  // Nothing has been shown yet, so the first stage appears without delay.
  if (!lastAt_) return true;
  auto until = *lastAt_ + dwell_;
  auto now = SteadyClock::now();
  if (now >= until) return true;
  return ctx_.sleep(until - now).has_value();
}

void startupPhaseSequencer::emitSynthetic(std::string_view stage,
                                          const HostServiceDeployStatus& report) {
  // Made-up statuses show the start of their band.
  int64_t percent = stage == kStageStarting ? 0 : 1;
  emitCurrent(stage, startupPhaseStatusFrom(stage, percent, report));
}

void startupPhaseSequencer::emitCurrent(std::string_view stage, HostServiceDeployStatus status) {
  status.Stage = stage;
  if (status.ServiceID.empty()) status.ServiceID = serviceID_;
  emit_(status);
  // Recorded after the callback returns, so the dwell counts from the moment the stage was
  // delivered.
  lastStage_ = stage;
  lastAt_ = SteadyClock::now();
}

}  // namespace dsx
