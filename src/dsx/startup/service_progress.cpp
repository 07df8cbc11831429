/*
 * Classifies the host's progress records and supplies figures where they say too little. A record
 * is read as a failure only when its words say so and its times tie it to the deployment in
 * question. For progress, coarseServiceProgressEstimate chooses between keeping the record, moving
 * a named phase along with time, and deriving both stage and percentage from elapsed time. Stage
 * percentages reach the overall scale through the stages' bands. The functions keep no state
 * between calls, so elapsed time and deploy start must come from the caller.
 */
#include "dsx/startup/service_progress.hpp"

#include <algorithm>
#include <array>

#include "core/strings.hpp"
#include "dsx/hostbridge/host_client.hpp"
#include "dsx/startup/progress_bands.hpp"
#include "dsx/timings.hpp"

namespace dsx {

namespace {

using namespace std::chrono_literals;

// How far before the deploy step a record may have started and still be this deployment's.
constexpr int64_t kOwnershipWindowSeconds = 30;

std::string normalized(std::string_view s) {
  return toLower(trim(s));
}

// Either mark is enough; the status word is compared exactly, without trimming or lower-casing.
bool isEstimated(const HostServiceDeployStatus& s) {
  return s.Estimated || s.Status == kServiceStatusEstimated;
}

double seconds(Elapsed elapsed) {
  return std::chrono::duration<double>(elapsed).count();
}

}  // namespace

bool serviceDeployStatusFailed(const HostServiceDeployStatus& s) {
  auto failed = [](const std::string& w) {
    return isOneOf(w, {"failed", "canceled", "cancelled", "error"});
  };
  return failed(normalized(s.Stage)) || failed(normalized(s.Status));
}

bool serviceDeployStatusTerminal(const HostServiceDeployStatus& s) {
  return isOneOf(normalized(s.Stage), {"completed", "failed", "canceled"}) ||
         isOneOf(normalized(s.Status), {"complete", "failed", "canceled", "error"});
}

bool serviceProgressBelongsToDeployment(const Time& deployStart, const HostServiceDeployStatus& s) {
  // A zero time means it was not set, and without both times the record cannot be placed, so it is
  // never claimed for this deployment.
  if (!serviceDeployStatusTerminal(s) || s.FinishedAt <= 0 || s.StartedAt <= 0 ||
      deployStart.isZero()) {
    return false;
  }
  // For a deploy start at second 1000 the limit is 970: a record that started at 975 and finished
  // at 990 belongs, one that started at 960 does not, even if it finished at 990.
  int64_t earliest = deployStart.unixSeconds() - kOwnershipWindowSeconds;
  return s.StartedAt >= earliest && s.FinishedAt >= earliest;
}

std::optional<Error> serviceDeploymentFailure(const Time& deployStart,
                                              const HostServiceDeployStatus& s) {
  if (!serviceDeployStatusFailed(s) || !serviceProgressBelongsToDeployment(deployStart, s)) {
    return std::nullopt;
  }
  // Trimming first makes a text of blanks count as empty, so the next source is tried.
  std::string text = trimmed(s.Error);
  if (text.empty()) text = trimmed(s.Message);
  if (text.empty()) text = "模型服务启动失败";
  return Error(normalizeHostErrorMessage(text));
}

std::string explicitServiceStartupPhase(std::string_view stage, std::string_view search) {
  // An exact stage word wins over anything the message suggests; "starting" is not among them and
  // leaves the decision to the text.
  std::string word = normalized(stage);
  if (isOneOf(word, {kStageHealthCheck, kStageInitializingKV, kStageLoadingWeights,
                     kStageCompilingKernels})) {
    return word;
  }
  // The first matching group wins, so "loading checkpoint into cache" is loading_weights, not
  // initializing_kv. The words are lower-case, so the search text must be too.
  if (containsAny(search, {"weight", "safetensor", "checkpoint"})) {
    return std::string(kStageLoadingWeights);
  }
  if (containsAny(search, {"kv", "cache"})) return std::string(kStageInitializingKV);
  if (containsAny(search, {"compile", "triton", "flashinfer", "cuda"})) {
    return std::string(kStageCompilingKernels);
  }
  return "";
}

HostServiceDeployStatus estimatedServiceStatus() {
  HostServiceDeployStatus s;
  s.Status = kServiceStatusEstimated;
  s.AggregateProgress = true;
  s.Estimated = true;
  return s;
}

ServiceEstimate estimatedServiceProgress(Elapsed elapsed) {
  double t = seconds(elapsed);
  double stageStart = 0;
  // Must hold at least one stage, because back() is used below.
  auto stages = startupStages();
  // Every stage but the last lasts its expected time; the last is where the estimate stays.
  for (size_t i = 0; i + 1 < stages.size(); ++i) {
    double length = std::chrono::duration<double>(stages[i].expected).count();
    if (t < stageStart + length) {
      // With stages expected to last 60 s and 120 s, 90 s elapsed falls in the second: (90 - 60) /
      // 120 * 100 gives phase 25.
      auto phase = static_cast<int64_t>((t - stageStart) / length * 100);
      return {std::string(stages[i].word), std::string(stages[i].message),
              bandPercent(stages[i].band(), std::clamp<int64_t>(phase, 0, 100)), phase};
    }
    stageStart += length;
  }
  const auto& last = stages.back();
  // The last stage is not timed: its phase stays at 50 however long the wait lasts, since only the
  // health probe can tell when it ends.
  constexpr int64_t kWaitingPhase = 50;
  return {std::string(last.word), std::string(last.message),
          bandPercent(last.band(), kWaitingPhase), kWaitingPhase};
}

HostServiceDeployStatus estimatedServiceStatusAt(Elapsed elapsed, std::string_view serviceID) {
  auto estimate = estimatedServiceProgress(elapsed);
  HostServiceDeployStatus s = estimatedServiceStatus();
  s.ServiceID = serviceID;
  s.Stage = estimate.stage;
  s.Progress = estimate.overall;
  s.PhaseProgress = estimate.phase;
  s.Message = estimate.message;
  return s;
}

HostServiceDeployStatus estimatedExplicitServiceProgress(std::string_view phase, Elapsed elapsed,
                                                         const HostServiceDeployStatus& s) {
  const StartupStage& stage = startupStageOrStarting(phase);
  constexpr int64_t kCeiling = 95;
  int64_t l = std::clamp<int64_t>(s.PhaseProgress, 0, 100);
  // A phase the host puts at 0 starts from 1, so it shows as begun.
  if (l == 0) l = 1;
  double m = std::clamp(seconds(elapsed) / std::chrono::duration<double>(stage.expected).count(),
                        0.0, 1.0);
  // Covers the share m of the distance to the ceiling. A reported 5 at half the expected time
  // becomes 5 + 0.5 * 90 = 50, and at the full time or later 95.
  l += static_cast<int64_t>(m * static_cast<double>(kCeiling - l));
  // Needed for reports already above the ceiling: a reported 98 at time zero would otherwise stay
  // 98.
  int64_t percent = std::min(l, kCeiling);

  // Starts from a copy, so fields not set below, such as the service ID and the start time, remain
  // the host's.
  HostServiceDeployStatus out = s;
  out.Stage = phase;
  out.Status = kServiceStatusEstimated;
  out.Progress = belowCompletion(bandPercent(stage.band(), std::max<int64_t>(percent, 0)));
  out.AggregateProgress = true;
  out.PhaseProgress = percent;
  out.Estimated = true;
  out.Message = stage.message;
  return out;
}

std::optional<HostServiceDeployStatus> coarseServiceProgressEstimate(
    Elapsed elapsed, const HostServiceDeployStatus& s) {
  // An overall percentage from the host itself is kept; one marked as estimated may be worked out
  // afresh.
  if (s.AggregateProgress && !isEstimated(s)) return std::nullopt;
  // Byte counts are a real measurement, which a time-based guess must not replace.
  if (s.Stage == "pulling" && (s.Total > 0 || s.Current > 0)) return std::nullopt;
  // The space keeps the end of the message and the start of the layer from joining into a false
  // match.
  std::string search = toLower(trim(s.Message + " " + s.CurrentLayer));
  std::string phase = explicitServiceStartupPhase(s.Stage, search);
  if (!phase.empty()) {
    // A phase percentage above 10 is taken as the host's own measure and left alone: 10 is
    // replaced, 11 is not, unless the record is marked estimated.
    if (isEstimated(s) || s.PhaseProgress <= 10) {
      return estimatedExplicitServiceProgress(phase, elapsed, s);
    }
    return std::nullopt;
  }
  // Reached only when neither stage nor text names a phase; here elapsed time picks the stage as
  // well.
  if (s.Stage == "waiting" || s.Stage == kStageStarting) {
    return estimatedServiceStatusAt(elapsed, s.ServiceID);
  }
  return std::nullopt;
}

std::string serviceStartupFailure(std::string_view text, const Error& err) {
  std::string shown = trimmed(text);
  std::string lower = toLower(shown);
  // The deadline may survive only as text, so both the error and the wording are checked.
  bool deadline = err.isDeadlineExceeded() || lower.contains("context deadline exceeded");
  bool crashed = containsAny(lower, {"out of memory", "oom", "traceback", "importerror",
                                     "enginecore failed", "runtimeerror:"}) ||
                 shown.contains("内存/显存不足");
  // Signs of a crash outweigh the deadline: a text with "out of memory" and "context deadline
  // exceeded" is shown as it is, so the cause is not hidden behind the waiting message.
  if (deadline && !crashed) {
    // The service's own start-up limit, as users read it (tests may shorten the real one).
    auto minutes = std::chrono::duration_cast<std::chrono::minutes>(Timings{}.startupLimit);
    return "模型服务在 " + std::to_string(minutes.count()) +
           " 分钟内未就绪，已结束本次等待，避免继续长时间等待";
  }
  return shown;
}

}  // namespace dsx
