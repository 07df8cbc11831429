/*
 * Gets an archived runtime image into the pod by trying the load first and downloading only when
 * that attempt comes back empty. An error from any step ends the call. The load is tried at most
 * twice, with one download between, and both attempts use the same request and sink.
 */
#include "dsx/artifacts/runtime_image_step.hpp"

#include "dsx/artifacts/artifact_preparation.hpp"
#include "dsx/artifacts/download_job_loop.hpp"
#include "dsx/artifacts/image_load.hpp"
#include "dsx/artifacts/runtime_image_progress.hpp"

namespace dsx {

ArtifactProgress imageHandOverProgress(const RuntimeImageDescriptor& image) {
  ArtifactProgress p;
  p.TotalFiles = 1;
  p.CurrentFile = image.Name;
  p.CurrentFileIndex = 1;
  p.Phase = kPhaseTransferring;
  p.TotalBytes = image.Size;
  p.Message = kImageArchiveHandOver;
  p.Files.push_back(ArtifactFileProgress{.Role = std::string(kRoleRuntimeImage),
                                         .Name = image.Name,
                                         .Status = std::string(kFileTransferring),
                                         .DownloadedBytes = 0,
                                         .TotalBytes = image.Size,
                                         .Progress = 0});
  return p;
}

Result<ArtifactStatus> prepareRuntimeImageWithProgress(const ArtifactDeps& deps, const Context& ctx,
                                                       std::string_view serialNumber,
                                                       std::string_view userID,
                                                       const ProgressSink& sink,
                                                       const RuntimeImageDescriptor& image) {
  // Checked before the registry case, so an invalid descriptor fails even when no archive would be
  // needed.
  if (auto st = validateRuntimeImageDescriptor(image); !st) return fail(st.error());
  if (runtimeImageUsesOCI(image)) return readyDriveStatus(deps, userID);

  ImageLoadRequest request = runtimeImageLoadRequest(image);
  auto loaded = loadRuntimeImageWithProgress(deps, ctx, serialNumber, userID, sink, image, request);
  if (!loaded) return fail(loaded.error());
  // There are three outcomes: an error, a final status, or an empty value, and only the empty
  // value leads on to the download.
  if (*loaded) return std::move(**loaded);

  // The archive is not on the drive yet.
  if (auto st = riding(deps, ctx, kActionImageDownload,
                       [&] { return deps.host.requireAria2Downloader(ctx, userID); });
      !st) {
    return fail(st.error());
  }
  ArtifactMap artifacts{{std::string(kRoleRuntimeImage), {runtimeImageArtifact(image)}}};
  auto snapshot = [&image](const ArtifactPrepareResponse& answer) {
    return runtimeImageProgress(image, answer);
  };
  auto downloaded = runDownloadJob(deps, ctx, userID, kJobImageDownload, artifacts, snapshot,
                                   {.action = kActionImageDownload,
                                    .failure = kImageArchiveDownloadFailed,
                                    .missingJob = kImageArchiveJobMissing},
                                   sink);
  if (!downloaded) return fail(downloaded.error());
  // Sent only after the download has succeeded. It takes the display from the finished download
  // back to 0 of image.Size before the second load reports anything.
  report(sink, imageHandOverProgress(image));

  loaded = loadRuntimeImageWithProgress(deps, ctx, serialNumber, userID, sink, image, request);
  if (!loaded) return fail(loaded.error());
  if (*loaded) return std::move(**loaded);
  // A second empty answer is an error, not the start of another round, so one call runs the
  // download job at most once.
  return fail(std::string(kImageArchiveStillMissing));
}

}  // namespace dsx
