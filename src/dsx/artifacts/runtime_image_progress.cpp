/*
 * Turns one host answer into one ArtifactProgress and keeps no state between calls. Both functions
 * settle the phase and the byte figures before the percentage, because the percentage may be
 * worked out from them. The download version adjusts what networkModelProgress made of the answer,
 * while the load version builds its snapshot from scratch.
 */
#include "dsx/artifacts/runtime_image_progress.hpp"

#include "core/numbers.hpp"
#include "core/strings.hpp"
#include "dsx/artifacts/network_models.hpp"

namespace dsx {

ArtifactProgress runtimeImageProgress(const RuntimeImageDescriptor& image,
                                      const ArtifactPrepareResponse& answer) {
  const int64_t size = image.Size;
  ArtifactProgress p = networkModelProgress(answer);
  if (p.Phase.empty()) p.Phase = answer.Status;
  // Must run before the percentage step, which would otherwise get 0 from a missing count. With
  // Progress 40 and a size of 1000, the count becomes 400.
  if (p.CurrentBytes == 0 && answer.Progress > 0 && size > 0) {
    p.CurrentBytes = bytesAtPercent(answer.Progress, size);
  }
  if (p.TotalBytes == 0) p.TotalBytes = size;
  // Only this copy is normalised for comparing; p.Phase keeps the host's spelling. Unless the
  // answer is estimated, 250 of 1000 bytes shows 25, whatever percentage the host sent.
  std::string phase = toLower(trim(p.Phase));
  if (!p.Estimated && p.TotalBytes > 0 && p.CurrentBytes >= 0 &&
      (phase == kPhaseVerifying || phase == kPhaseDownloading || phase == kPhaseTransferring)) {
    p.Progress = percentOf(p.CurrentBytes, p.TotalBytes);
  }
  if (p.TotalFiles == 0) p.TotalFiles = 1;
  if (p.CompletedFiles > 1) p.CompletedFiles = 1;
  if (p.CurrentFile.empty() && !jobEnded(answer.Status)) {
    p.CurrentFile = image.Name;
    p.CurrentFileIndex = 1;
  }
  if (!p.Files.empty()) {
    for (auto& f : p.Files) {
      if (f.Role.empty()) f.Role = kRoleRuntimeImage;
    }
  } else {
    // The bytes come from p.Progress, so this entry is made after the percentage is settled and
    // agrees with it.
    p.Files.push_back(ArtifactFileProgress{.Role = std::string(kRoleRuntimeImage),
                                           .Name = image.Name,
                                           .Status = std::string(archiveFileStatus(answer.Status)),
                                           .DownloadedBytes = bytesAtPercent(p.Progress, size),
                                           .TotalBytes = size,
                                           .Progress = static_cast<int>(p.Progress)});
  }
  // Stays last because it overrides figures derived above, the host's byte counts included.
  // front() relies on the branch before it leaving at least one entry.
  if (answer.Status == kJobSucceeded) {
    p.Phase = kPhaseCompleted;
    p.Progress = 100;
    p.CompletedFiles = 1;
    p.CurrentBytes = p.TotalBytes = size;
    auto& first = p.Files.front();
    first.Status = kFileCompleted;
    first.DownloadedBytes = size;
    first.Progress = 100;
  }
  return p;
}

ArtifactProgress imageLoadProgress(const RuntimeImageDescriptor& image,
                                   const ImageLoadResponse& answer) {
  std::string phase = trimmed(answer.Phase);
  if (phase.empty()) phase = trimmed(answer.Status);
  if (phase == kPhaseCompleted || answer.Loaded || answer.Reused) phase = kPhaseCompleted;
  // Renamed before the percentage is worked out, so a queued answer also takes its percentage from
  // the bytes.
  if (phase == kPhaseQueued) phase = kPhaseTransferring;

  int64_t total = answer.TotalBytes;
  if (total < 1) total = image.Size;
  int64_t current = answer.CurrentBytes;
  if (current < 1 && answer.Progress > 0 && total > 0) {
    current = bytesAtPercent(answer.Progress, total);
  }
  const bool done = answer.Loaded || answer.Reused || answer.Status == kJobSucceeded;
  int64_t percent = clampPercent(done ? 100 : answer.Progress);
  if (!done && phase == kPhaseTransferring && total > 0 && current >= 0) {
    percent = percentOf(current, total);
  }
  const bool estimated = answer.Estimated || phase == kPhaseLoading;
  // Cleared only after the percentage has been taken from them. StallWatch does not time a report
  // whose total is 0, so importing layers cannot look stalled to it.
  if (phase == kPhaseLoading || done) current = total = 0;

  ArtifactProgress p;
  p.TotalFiles = 1;
  p.CompletedFiles = done ? 1 : 0;
  p.CurrentFile = image.Name;
  p.CurrentFileIndex = 1;
  p.Progress = percent;
  p.Phase = phase;
  p.CurrentBytes = current;
  p.TotalBytes = total;
  p.SpeedBytesPerSecond = answer.SpeedBytesPerSecond;
  p.ETASeconds = answer.ETASeconds;
  p.Estimated = estimated;
  p.Message = answer.Message;
  p.ImageLoaded = done;
  p.Files.push_back(ArtifactFileProgress{.Role = std::string(kRoleRuntimeImage),
                                         .Name = image.Name,
                                         .Status = phase,
                                         .DownloadedBytes = current,
                                         .TotalBytes = total,
                                         .Progress = static_cast<int>(percent)});
  return p;
}

}  // namespace dsx
