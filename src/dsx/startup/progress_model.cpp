#include "dsx/startup/progress_model.hpp"

#include <algorithm>

#include "core/strings.hpp"
#include "dsx/startup/progress_bands.hpp"

namespace dsx {

namespace {

int64_t clampPercent(int64_t v) {
  return std::clamp<int64_t>(v, 0, 100);
}

}  // namespace

StageProgress deploymentServiceStageMessage(const HostServiceDeployStatus& s) {
  const std::string starting(startupStageOrStarting(kStageStarting).message);
  std::string message = trimmed(s.Message);
  if (message.empty()) message = starting;
  const std::string search = toLower(message + " " + s.Stage + " " + s.CurrentLayer);
  const bool serviceUp = s.Stage == "completed" || s.Status == "complete";

  std::string_view stage = kStageStarting;
  if (s.Stage == kStageLoadingWeights || containsAny(search, {"weight", "权重"})) {
    stage = kStageLoadingWeights;
  } else if (s.Stage == kStageInitializingKV || containsAny(search, {"kv", "cache", "初始化"})) {
    stage = kStageInitializingKV;
  } else if (s.Stage == kStageCompilingKernels ||
             containsAny(search, {"compile", "triton", "flashinfer", "cuda", "编译"})) {
    stage = kStageCompilingKernels;
  } else if (s.Stage == kStageHealthCheck || s.Stage == "waiting" ||
             containsAny(search, {"health", "wait", "健康"})) {
    stage = kStageHealthCheck;
  } else if (s.Stage == "pulling" || s.Stage == "prepare" ||
             containsAny(search, {"pull", "image"})) {
    stage = "pulling";
  } else if (serviceUp) {
    stage = kStageHealthCheck;
  }

  StageProgress out;
  out.stage = stage;
  if (stage == "pulling") {
    out.message = message;
  } else if (stage == kStageStarting) {
    out.message = s.AggregateProgress || search.contains("start") ? starting : message;
  } else if (stage == kStageHealthCheck && serviceUp) {
    out.message = "模型服务已启动，确认 API 健康状态";
  } else {
    out.message = startupStageOrStarting(stage).message;
  }

  int64_t p = clampPercent(s.Progress);
  if (s.Total > 0 && s.Current >= 0 && stage != "pulling")
    p = clampPercent(s.Current * 100 / s.Total);
  if (stage == "pulling" && !s.AggregateProgress) {
    // The host's image-pull percentage counts 80 as a finished pull.
    constexpr int64_t kPullDone = 80;
    p = s.Progress >= kPullDone
            ? 100
            : clampPercent(static_cast<int64_t>(
                  static_cast<double>(std::max<int64_t>(s.Progress, 0)) * 100.0 / kPullDone));
  }

  if (s.AggregateProgress) {
    out.overall = belowCompletion(s.Progress);
    if (s.PhaseProgress > 100) {
      out.phase = 100;
    } else if (s.PhaseProgress >= 1) {
      out.phase = s.PhaseProgress;
    } else {
      out.phase = aggregatePhaseProgress(out.stage, out.overall);
    }
  } else {
    out.overall = belowCompletion(bandPercent(startupBand(stage), p));
    out.phase = p;
  }
  return out;
}

int64_t aggregatePhaseProgress(std::string_view stage, int64_t overall) {
  ProgressBand band = startupBand(stage);
  if (overall <= band.start) return 0;
  if (overall >= band.start + band.width) return 100;
  return std::min<int64_t>((overall - band.start) * 100 / band.width, 100);
}

}  // namespace dsx
