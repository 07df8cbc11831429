/*
 * Turns reports of the artifact work and of the model service into the stage, status line and
 * percentages a deployment record shows. applyArtifactProgress first rewrites finished work as the
 * start of the next step, then deploymentProgressStageMessage picks the words and
 * deploymentAggregateProgress the place on the overall scale. applyServiceStatus relies on
 * deploymentServiceStageMessage, which finds the stage from the host's words and scales the
 * figures into its band. Nothing is remembered between calls.
 */
#include "dsx/startup/progress_model.hpp"

#include <algorithm>
#include <optional>

#include "core/numbers.hpp"
#include "core/strings.hpp"
#include "dsx/startup/progress_bands.hpp"
#include "dsx/startup/service_progress.hpp"

namespace dsx {

namespace {

// A snapshot of the runtime image step still under way (its archive fetched, copied or loaded),
// placed on the image step's own scale; nullopt for every other snapshot.
std::optional<int64_t> imageStepPercent(const ArtifactProgress& p, std::string_view phase) {
  // phase must come in trimmed and lowercased. An image already in the pod is past this scale, so
  // callers go on to the ordinary bands. A copy at 40 percent lies at 50 + 35 × 40 / 100 = 64 of
  // the image step.
  if (p.ImageLoaded || !artifactProgressHasRole(kRoleRuntimeImage, p)) return std::nullopt;
  auto band = imageStepBand(phase);
  if (!band) return std::nullopt;
  return bandPercent(*band, clampPercent(phaseProgressPercent(p)));
}

}  // namespace

int64_t phaseProgressPercent(const ArtifactProgress& p) {
  int64_t base = clampPercent(p.Progress);
  // Byte counts are used only when measured: an estimate, a total of zero or a negative count
  // falls back to the reported percentage.
  if (p.Estimated || p.TotalBytes <= 0 || p.CurrentBytes < 0) return base;
  std::string phase = toLower(trim(p.Phase));
  // An empty phase is taken as a download. For words not listed, such as loading, the reported
  // percentage stands even when byte counts are present.
  if (isOneOf(phase, {kStageDownloading, kStageVerifying, kStageTransferring, ""})) {
    return percentOf(p.CurrentBytes, p.TotalBytes);
  }
  return base;
}

int64_t deploymentAggregateProgress(const ArtifactProgress& p) {
  std::string phase = toLower(trim(p.Phase));
  // Tried first because its words, such as transferring, also name steps of the model files and
  // would otherwise get their bands. The band table must contain loading, since the result is used
  // unchecked.
  if (auto image = imageStepPercent(p, phase)) {
    return bandPercent(*overallBand(kStageLoading), *image);
  }
  if (phase == kPhaseArtifactTurn) return queuedPercent();
  if (auto band = overallBand(phase)) {
    return bandPercent(*band, clampPercent(phaseProgressPercent(p)));
  }
  if (phase == kStageQueued) return queuedPercent();
  if (isOneOf(phase, {kPhaseDownloaded, kStageCompleted, kStageSucceeded})) {
    // The place depends on what comes next: the cache once the image is in the pod, otherwise the
    // transfer.
    return p.ImageLoaded ? imageLoadedPercent() : downloadedPercent();
  }
  return clampPercent(p.Progress);  // failed, canceled and unknown words carry their own
}

bool artifactProgressHasRole(std::string_view role, const ArtifactProgress& p) {
  // Roles are ASCII words; no other character folds to one of their letters.
  return std::any_of(p.Files.begin(), p.Files.end(), [&](const ArtifactFileProgress& f) {
    return equalFoldASCII(trim(f.Role), role);
  });
}

bool artifactProgressIsModel(const ArtifactProgress& p) {
  // The message decides before the files do, so a snapshot without file entries can still be a
  // model's. Entries with an empty role are ignored.
  if (p.Message.contains("模型")) return true;
  return std::any_of(p.Files.begin(), p.Files.end(), [](const ArtifactFileProgress& f) {
    std::string role = toLower(trim(f.Role));
    return !role.empty() && role != kRoleRuntimeImage && role != kRoleRuntimeCache;
  });
}

ArtifactProgress normalizeArtifactProgressForDeployment(ArtifactProgress p,
                                                        const RuntimeImageDescriptor& image) {
  std::string phase = toLower(trim(p.Phase));
  const bool finished = phase == kStageCompleted || phase == kStageSucceeded;
  // Only a non-empty file list without a runtime-image entry leaves here; a finished snapshot with
  // no files at all is rewritten below as the runtime image's.
  if (!p.Files.empty() && !artifactProgressHasRole(kRoleRuntimeImage, p)) {
    // Model files on the drive: the transfer to the pod begins, none of its bytes moved yet
    // (the record keeps a step's byte count from falling, and the transfer counts the same
    // total as the download did).
    if (finished || phase == kPhaseDownloaded) {
      p.CurrentBytes = 0;
      p.SpeedBytesPerSecond = 0;
      p.ETASeconds = 0;
    }
    return p;
  }
  if (!finished) return p;

  // ImageLoaded keeps its value and steers what follows: false places the rewritten snapshot at
  // the start of the image step's copy, true takes it past that step.
  const bool inPod = p.ImageLoaded;
  p.Phase = inPod ? kStagePulling : kStageTransferring;
  p.Progress = 0;
  p.CurrentBytes = 0;
  // The archive's size becomes the total, so phaseProgressPercent measures the copy from 0 bytes;
  // that also needs Estimated to be false.
  p.TotalBytes = inPod ? 0 : image.Size;
  p.SpeedBytesPerSecond = 0;
  p.ETASeconds = 0;
  p.Estimated = false;
  // Reaches the record only for pulling, which has no row in the text tables; the transfer gets
  // its line from kImageStepTexts.
  p.Message =
      inPod ? "运行镜像已导入算力舱，准备模型服务" : "运行镜像归档已下载并校验，准备传输到算力舱";
  p.TotalFiles = 1;
  p.CompletedFiles = inPod ? 1 : 0;
  p.CurrentFile = image.Name;
  p.CurrentFileIndex = 1;
  // Replaces the incoming list. Without this role the transfer would be placed in the model files'
  // band instead of the image step's.
  p.Files = {ArtifactFileProgress{.Role = std::string(kRoleRuntimeImage),
                                  .Name = image.Name,
                                  .Status = std::string(inPod ? kFileCompleted : kFileTransferring),
                                  .DownloadedBytes = inPod ? image.Size : 0,
                                  .TotalBytes = image.Size,
                                  .Progress = inPod ? 100 : 0}};
  return p;
}

namespace {

struct ArtifactStageText {
  std::string_view phase;
  std::string_view stage;
  std::string_view model;  // the status line for model files
  std::string_view image;  // for the runtime image (or the cache); empty: as for model files
};

// Phases not listed show their own word and the snapshot's message as it came.
constexpr ArtifactStageText kArtifactStageTexts[] = {
    {kStageFailed, kStageFailed, "模型文件处理失败", "运行镜像处理失败"},
    {kStageQueued, kStageQueued, "等待下载AI模型到网盘", ""},
    {kStageLoading, kStageLoading, "算力舱正在导入 Docker 镜像（解压镜像层）", ""},
    {kStageCanceled, kStageCanceled, "模型文件处理已中止", "运行镜像处理已中止"},
    {kStageChecking, kStageChecking, "检查模型文件缓存", "检查网盘中的运行镜像归档"},
    {kStageVerifying, kStageVerifying, "校验模型文件完整性", "校验网盘中的运行镜像归档"},
    {kPhaseDownloaded, kStageTransferring, "模型文件已下载并校验，准备传输到算力舱",
     "运行镜像归档已下载并校验，准备传输到算力舱"},
    {kStageDownloading, kStageDownloading, "下载AI模型到网盘,方便以后快速安装", ""},
    {kStageTransferring, kStageTransferring, "网盘 → 算力舱：传输模型文件",
     "网盘 → 算力舱：传输运行镜像"},
};

// The runtime image step under way: every word shows as the stage "loading" (the image's band
// comes after the model transfer's), with what the step is doing.
struct ImageStepText {
  std::string_view phase;
  std::string_view message;
};
// applyArtifactProgress rewrites a finished image snapshot beforehand, so the completed and
// succeeded rows serve snapshots passed in as reported.
constexpr ImageStepText kImageStepTexts[] = {
    // A queued job looks at the drive first: the download's message comes when it downloads.
    {kStageQueued, "检查网盘中的运行镜像归档"},
    {kStageChecking, "检查网盘中的运行镜像归档"},
    {kStageDownloading, kImageArchiveDownloadMessage},
    {kStageVerifying, "校验网盘中的运行镜像归档"},
    {kPhaseDownloaded, "运行镜像归档已下载并校验，准备传输到算力舱"},
    {kStageCompleted, "网盘 → 算力舱：准备传输运行镜像"},
    {kStageSucceeded, "网盘 → 算力舱：准备传输运行镜像"},
    {kStageTransferring, "网盘 → 算力舱：传输运行镜像"},
    {kStageLoading, "算力舱正在导入 Docker 镜像（解压镜像层）"},
};

std::string messageOr(std::string_view message, std::string_view fallback) {
  std::string m = trimmed(message);
  return m.empty() ? std::string(fallback) : m;
}

}  // namespace

StageProgress deploymentProgressStageMessage(const ArtifactProgress& p) {
  std::string phase = toLower(trim(p.Phase));
  if (phase.empty()) phase = kStageDownloading;
  StageProgress out;
  if (auto image = imageStepPercent(p, phase)) {
    out.stage = kStageLoading;
    for (const auto& t : kImageStepTexts) {
      if (t.phase == phase) out.message = t.message;
    }
    out.overall = bandPercent(*overallBand(kStageLoading), *image);
    // The place in the whole image step, not in its current part: a copy at 40 percent shows 64.
    out.phase = *image;
    return out;
  }
  if (phase == kPhaseArtifactTurn) {
    // Waiting for, then taking, the turn at the artifact work: where the download begins.
    out.stage = kStageDownloading;
    out.message = messageOr(p.Message, kArtifactTurnWaiting);
    out.overall = queuedPercent();
    out.phase = 0;
    return out;
  }
  const bool model = artifactProgressIsModel(p);
  // Holds for all the stages below: their branches change at most the phase percentage.
  out.overall = deploymentAggregateProgress(p);
  out.phase = phaseProgressPercent(p);

  if (phase == kStageCompleted || phase == kStageSucceeded) {
    if (model) {
      // Downloaded files are where the transfer begins: none of it done yet.
      out.stage = kStageTransferring;
      out.message = "模型文件已下载并校验，准备传输到算力舱";
      out.phase = 0;
    } else if (p.ImageLoaded) {
      out.stage = kStageLoading;
      out.message = messageOr(p.Message, "运行镜像已导入算力舱");
    } else {
      out.stage = kStageTransferring;
      out.message = "网盘 → 算力舱：准备传输运行镜像";
    }
    return out;
  }
  if (phase == kStagePreparingCache || phase == kStageRestoringCache) {
    out.stage = phase;
    out.message =
        messageOr(p.Message, phase == kStagePreparingCache ? "准备预热 CUDA 缓存到网盘"
                                                           : "恢复预热 CUDA 缓存到算力舱");
    return out;
  }
  for (const auto& t : kArtifactStageTexts) {
    if (t.phase != phase) continue;
    out.stage = t.stage;
    out.message = !model && !t.image.empty() ? t.image : t.model;
    if (phase == kPhaseDownloaded) out.phase = 0;  // the transfer has not begun
    return out;
  }
  out.stage = phase;
  out.message = p.Message;
  return out;
}

void applyArtifactProgress(DeploymentRecord& r, const ArtifactProgress& reported,
                           const RuntimeImageDescriptor& image) {
  // The figures below must come from p, not from reported: a finished image download would
  // otherwise keep its full byte count while the stage has moved on to the copy.
  ArtifactProgress p = normalizeArtifactProgressForDeployment(reported, image);
  StageProgress shown = deploymentProgressStageMessage(p);
  r.Stage = shown.stage;
  // A stall text replaces only the status line; stage and figures stay those of the stalled step.
  r.Message = p.Stall.empty() ? shown.message : p.Stall;
  r.Progress = static_cast<int>(shown.overall);
  r.PhaseProgress = static_cast<int>(shown.phase);
  r.CurrentBytes = p.CurrentBytes;
  r.TotalBytes = p.TotalBytes;
  r.SpeedBytesPerSecond = p.SpeedBytesPerSecond;
  r.ETASeconds = p.ETASeconds;
  r.Estimated = p.Estimated;
  r.TotalFiles = static_cast<int>(p.TotalFiles);
  r.CompletedFiles = static_cast<int>(p.CompletedFiles);
  r.CurrentFile = p.CurrentFile;
  r.CurrentFileIndex = static_cast<int>(p.CurrentFileIndex);
  r.Files = p.Files;
}

StageProgress deploymentServiceStageMessage(const HostServiceDeployStatus& s) {
  const std::string starting(startupStageOrStarting(kStageStarting).message);
  std::string message = trimmed(s.Message);
  if (message.empty()) message = starting;
  const std::string search = toLower(message + " " + s.Stage + " " + s.CurrentLayer);
  const bool serviceUp = s.Stage == "completed" || s.Status == "complete";

  std::string_view stage = kStageStarting;
  // The first match wins, so the order of these tests is part of the result: a message about a
  // CUDA cache lands in initializing_kv before cuda is tried, and a keyword here outranks an exact
  // stage word tested further down.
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
    // Reached only when no word matched: a running service has just its health check left.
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
  // Counts beat the reported percentage, 3 of 8 giving 37, except for a pull, which works from
  // Progress alone.
  if (s.Total > 0 && s.Current >= 0 && stage != "pulling")
    p = clampPercent(s.Current * 100 / s.Total);
  if (stage == "pulling" && !s.AggregateProgress) {
    // The host's image-pull percentage counts 80 as a finished pull.
    constexpr int64_t kPullDone = 80;
    // A pull reported at 40 shows as 50, one at 60 as 75, a negative one as 0.
    p = s.Progress >= kPullDone
            ? 100
            : clampPercent(static_cast<int64_t>(
                  static_cast<double>(std::max<int64_t>(s.Progress, 0)) * 100.0 / kPullDone));
  }

  if (s.AggregateProgress) {
    // Progress is already on the overall scale here, so no band is applied. A phase percentage
    // below 1 counts as not given and is worked back from the overall one.
    out.overall = belowCompletion(s.Progress);
    if (s.PhaseProgress > 100) {
      out.phase = 100;
    } else if (s.PhaseProgress >= 1) {
      out.phase = s.PhaseProgress;
    } else {
      out.phase = aggregatePhaseProgress(out.stage, out.overall);
    }
  } else {
    // p lies within the stage: a health check at 50 gives 97 + 2 × 50 / 100 = 98.
    out.overall = belowCompletion(bandPercent(startupBand(stage), p));
    out.phase = p;
  }
  return out;
}

int64_t aggregatePhaseProgress(std::string_view stage, int64_t overall) {
  // The reverse of bandPercent: in the health check's band, 97 with width 2, an overall 98 gives
  // 50. The checks at both ends also keep a band of width 0 from reaching the division.
  ProgressBand band = startupBand(stage);
  if (overall <= band.start) return 0;
  if (overall >= band.start + band.width) return 100;
  return std::min<int64_t>((overall - band.start) * 100 / band.width, 100);
}

}  // namespace dsx

namespace dsx {

void applyServiceStatus(DeploymentRecord& r, const HostServiceDeployStatus& s, EstimatedRule rule) {
  StageProgress shown = deploymentServiceStageMessage(s);
  r.Stage = shown.stage;
  r.Message = shown.message;
  r.Progress = static_cast<int>(shown.overall);
  r.PhaseProgress = static_cast<int>(shown.phase);
  r.CurrentBytes = s.Current;
  r.TotalBytes = s.Total;
  r.SpeedBytesPerSecond = 0;
  r.ETASeconds = 0;
  bool saysEstimated = s.Estimated || s.Status == kServiceStatusEstimated;
  // A report with Total 0 and no estimate mark is thus an estimate for the pipeline but not for
  // the restart.
  r.Estimated = rule == EstimatedRule::Pipeline ? saysEstimated || s.Total < 1 || s.Current < 0
                                                : saysEstimated;
}

}  // namespace dsx
