/*
 * Brings the runtime cache into a pod in two stages: the shared download loop gets the archive
 * onto the user's drive, then a single host call restores it from there. The descriptor and both
 * host abilities are checked first, so a host that cannot restore is found out before anything is
 * downloaded. Both stages report to the same sink as work on one file: runtimeCacheProgress
 * reshapes the download's answers, and restoreProgress makes the snapshots before and after the
 * restore. A finished download is shown as the start of the restore, not as completion.
 */
#include "dsx/artifacts/runtime_cache_step.hpp"

#include "core/strings.hpp"
#include "dsx/artifacts/artifact_preparation.hpp"
#include "dsx/artifacts/download_job_loop.hpp"
#include "dsx/artifacts/network_models.hpp"
#include "dsx/catalog/model_service.hpp"
#include "dsx/hostbridge/host_client.hpp"

namespace dsx {

namespace {

// The cache as the one file of a restoring snapshot: the archive is on the drive.
ArtifactProgress restoreProgress(const RuntimeCacheDescriptor& cache, int64_t percent,
                                 std::string_view message, std::string_view fileStatus) {
  // The percentage given is that of the restore. The file's own entry stays at 100 with its full
  // size, as its download is over; only its status changes.
  ArtifactProgress p;
  p.TotalFiles = 1;
  p.CompletedFiles = 1;
  p.CurrentFile = cache.Name;
  p.CurrentFileIndex = 1;
  p.Progress = percent;
  p.Phase = kPhaseRestoringCache;
  p.Message = message;
  p.Files.push_back(ArtifactFileProgress{.Role = std::string(kRoleRuntimeCache),
                                         .Name = cache.Name,
                                         .Status = std::string(fileStatus),
                                         .DownloadedBytes = cache.Size,
                                         .TotalBytes = cache.Size,
                                         .Progress = 100});
  return p;
}

}  // namespace

ArtifactProgress runtimeCacheProgress(const RuntimeCacheDescriptor& cache,
                                      const ArtifactPrepareResponse& answer) {
  const int64_t size = cache.Size;
  ArtifactProgress p = networkModelProgress(answer);
  // The phase decides and the status only stands in for a blank one: an empty phase with status
  // "succeeded" is handled as a finished download.
  std::string key = toLower(trim(answer.Phase));
  if (key.empty()) key = toLower(trim(answer.Status));
  // Fills a gap only: a byte count from the host is kept, and with no known size there is nothing
  // to take a percentage of.
  if (p.CurrentBytes == 0 && answer.Progress > 0 && size > 0) {
    p.CurrentBytes = bytesAtPercent(answer.Progress, size);
  }
  if (p.TotalBytes == 0) p.TotalBytes = size;
  if (p.TotalFiles == 0) p.TotalFiles = 1;
  // A job that has ended works on no file, so an empty name is then left empty.
  if (p.CurrentFile.empty() && !jobEnded(answer.Status)) {
    p.CurrentFile = cache.Name;
    p.CurrentFileIndex = 1;
  }
  // Has to come after the byte estimate above, which the entry made here copies, and before the
  // finished case below sets the snapshot's bytes to 0.
  if (!p.Files.empty()) {
    for (auto& f : p.Files)
      f.Role = kRoleRuntimeCache;
  } else {
    p.Files.push_back(ArtifactFileProgress{.Role = std::string(kRoleRuntimeCache),
                                           .Name = cache.Name,
                                           .Status = std::string(archiveFileStatus(answer.Status)),
                                           .DownloadedBytes = p.CurrentBytes,
                                           .TotalBytes = size,
                                           .Progress = static_cast<int>(p.Progress)});
  }
  if (key == kPhaseFailed || key == kPhaseCanceled) {
    p.Phase = key;
  } else if (key == kPhaseCompleted || key == kJobSucceeded) {
    // The bar starts again for the restore, while the file entry keeps its figures: an answer at
    // 100 percent without files gives an entry at 100 inside a snapshot at 0.
    p.Phase = kPhaseRestoringCache;
    p.Progress = 0;
    p.CurrentBytes = p.TotalBytes = 0;
    p.Message = kCacheVerified;
  } else {
    // Every other phase, the host's verification included, is shown as preparing the cache; a
    // message from the host is kept.
    p.Phase = kPhasePreparingCache;
    if (p.Message.empty()) p.Message = kCacheDownloading;
  }
  return p;
}

Status prepareRuntimeCacheWithProgress(const ArtifactDeps& deps, const Context& ctx,
                                       std::string_view serialNumber, std::string_view userID,
                                       const ProgressSink& sink,
                                       const RuntimeCacheDescriptor& cache,
                                       const RuntimeImageDescriptor& image) {
  if (auto st = validateRuntimeCacheDescriptor(cache, image); !st) return st;
  if (auto st = riding(deps, ctx, kActionCacheDownload,
                       [&] { return deps.host.requireRuntimeCacheRestore(ctx, userID); });
      !st) {
    return st;
  }
  if (auto st = riding(deps, ctx, kActionCacheDownload,
                       [&] { return deps.host.requireAria2Downloader(ctx, userID); });
      !st) {
    return st;
  }

  ArtifactMap artifacts{{std::string(kRoleRuntimeCache),
                         {ArtifactFile{.Name = cache.Name,
                                       .Size = cache.Size,
                                       .SHA256 = cache.SHA256,
                                       .URLs = {},
                                       .URL = cache.URL}}}};
  // The loop hands over nothing but the answer, so the descriptor is bound here. It is held by
  // reference, as the loop runs within this call.
  auto snapshot = [&cache](const ArtifactPrepareResponse& answer) {
    return runtimeCacheProgress(cache, answer);
  };
  auto downloaded = runDownloadJob(deps, ctx, userID, kJobCacheDownload, artifacts, snapshot,
                                   {.action = kActionCacheDownload,
                                    .failure = kCacheDownloadFailed,
                                    .missingJob = kCacheJobMissing},
                                   sink);
  if (!downloaded) return downloaded;

  // The restore has no job to poll, so this snapshot at 0 percent stands until the call returns.
  report(sink, restoreProgress(cache, 0, kCacheRestoring, kFileRestoring));
  CacheRestoreRequest request{.StoragePath = std::string(kArtifactStoragePath),
                              .ServiceID = std::string(kModelServiceID),
                              .Name = cache.Name,
                              .Size = cache.Size,
                              .SHA256 = cache.SHA256,
                              .Fingerprint = cache.Fingerprint,
                              .RuntimeImageSHA256 = cache.RuntimeImageSHA256};
  CacheRestoreResponse answer;
  std::string path = "/devices/" + escapePathSegment(serialNumber) + "/cache/restore";
  if (auto st = riding(deps, ctx, kActionCacheRestore,
                       [&] {
                         return deps.host.postHostJSON(ctx, &deps.host.deploymentClient(), path,
                                                       request, userID, &answer);
                       });
      !st) {
    return st;
  }
  // A successful call is not enough; the host has to say the cache is in place. Here reused alone
  // counts, unlike in the image load. An answer with neither flag fails as unconfirmed.
  if (!answer.Restored && !answer.Reused) return fail(std::string(kCacheUnconfirmed));
  // When both flags are set, the message says reused.
  report(sink, restoreProgress(cache, 100, answer.Reused ? kCacheReused : kCacheRestored,
                               kFileCompleted));
  return {};
}

}  // namespace dsx
