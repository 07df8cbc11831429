/*
 * Checks that the host has the downloader, gathers the provider's model files and has the shared
 * download loop fetch them, then returns the drive's ready status. The loop turns the host's
 * answers into snapshots with networkModelProgress and passes them to the sink, by way of a
 * wrapper when the run tracks its steps. A stage that fails returns its error at once, so the
 * later ones do not run.
 */
#include "dsx/artifacts/network_models.hpp"

#include "dsx/artifacts/artifact_preparation.hpp"
#include "dsx/artifacts/download_job_loop.hpp"

namespace dsx {

// Cache snapshots are built on this one as well, so a change here shows there too. The designators
// have to keep the order in which ArtifactProgress declares its members.
ArtifactProgress networkModelProgress(const ArtifactPrepareResponse& answer) {
  return ArtifactProgress{.TotalFiles = answer.TotalFiles,
                          .CompletedFiles = answer.CompletedFiles,
                          .CurrentFile = answer.CurrentFile,
                          .CurrentFileIndex = answer.CurrentFileIndex,
                          .Progress = answer.Progress,
                          .Phase = answer.Phase,
                          .CurrentBytes = answer.CurrentBytes,
                          .TotalBytes = answer.TotalBytes,
                          .SpeedBytesPerSecond = answer.SpeedBytesPerSecond,
                          .ETASeconds = answer.ETASeconds,
                          .Estimated = answer.Estimated,
                          .Message = answer.Message,
                          .Files = answer.Files,
                          .ImageLoaded = false,
                          .Stall = {}};
}

Result<ArtifactStatus> prepareNetworkModelsWithProgress(const ArtifactDeps& deps,
                                                        const Context& ctx, std::string_view userID,
                                                        std::string_view provider,
                                                        const ProgressSink& sink) {
  if (auto st = riding(deps, ctx, kActionModelDownload,
                       [&] { return deps.host.requireAria2Downloader(ctx, userID); });
      !st) {
    return fail(st.error());
  }
  auto files = deps.modelFiles(provider);
  if (!files) return fail(files.error());

  // The host verifies the files once they are downloaded: from then on the run's step is the
  // verification.
  ProgressSink stepped = sink;
  if (deps.steps) {
    // The step is begun before the snapshot is passed on, so the sink sees it with the
    // verification already current. Every verifying snapshot calls begin() again. The sink is held
    // by reference, which is enough while the wrapper is used only during this call.
    stepped = [&sink, steps = deps.steps](ArtifactProgress p) {
      if (p.Phase == kPhaseVerifying) steps->begin(kStepVerify);
      report(sink, std::move(p));
    };
  }
  auto done =
      runDownloadJob(deps, ctx, userID, kJobModelDownload, files->Files, networkModelProgress,
                     {.action = kActionModelDownload,
                      .failure = kModelDownloadFailed,
                      .missingJob = kModelDownloadJobMissing},
                     stepped);
  if (!done) return fail(done.error());

  return readyDriveStatus(deps, userID);
}

}  // namespace dsx
