// ArtifactProgress: one snapshot of artifact work (network-drive downloads, the runtime image,
// the runtime cache, the model transfer), handed to the deployment's progress sink.
//
// This header is the one home of the snapshot, of the phase words it carries, of the status
// words of its per-file entries and of the host's job status words the steps map from. The
// deployment progress model turns snapshots into the record's stage, message and percentages;
// its JSON keys are the record's keys for the fields the pipeline copies into the record.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "core/json.hpp"
#include "dsx/records/record.hpp"

namespace dsx {

// ---- phase words -----------------------------------------------------------------------------
//
// Network-drive download of the model files: the host job's phase exactly as reported, possibly
// empty (typically queued, checking, downloading, verifying, downloaded, completed).
// Runtime image archive download: the job's phase, else its status; "completed" once succeeded.
// Hand-over from the archive download to the image load, and the model transfer: transferring.
// Runtime image load: transferring (also for the host's "queued"), loading, completed, or the
// host's own phase word. Runtime cache: preparing_cache, restoring_cache, failed, canceled.
// Waiting for the artifact token while another deployment does its artifact work, and taking
// it: artifact_turn.

inline constexpr std::string_view kPhaseQueued = "queued";
inline constexpr std::string_view kPhaseChecking = "checking";
inline constexpr std::string_view kPhaseDownloading = "downloading";
inline constexpr std::string_view kPhaseVerifying = "verifying";
inline constexpr std::string_view kPhaseDownloaded = "downloaded";
inline constexpr std::string_view kPhaseCompleted = "completed";
inline constexpr std::string_view kPhaseTransferring = "transferring";
inline constexpr std::string_view kPhaseLoading = "loading";
inline constexpr std::string_view kPhasePreparingCache = "preparing_cache";
inline constexpr std::string_view kPhaseRestoringCache = "restoring_cache";
inline constexpr std::string_view kPhaseFailed = "failed";
inline constexpr std::string_view kPhaseCanceled = "canceled";
inline constexpr std::string_view kPhaseArtifactTurn = "artifact_turn";
// The messages of artifact_turn: while another deployment holds the artifact token, and once
// this one has taken it.
inline constexpr std::string_view kArtifactTurnWaiting = "等待其他部署完成模型传输";
inline constexpr std::string_view kArtifactTurnTaken = "检查模型缓存与固定运行镜像";

// ---- file status words -----------------------------------------------------------------------
//
// Archive downloads: queued, downloading, completed, failed, canceled (from the job's status).
// Image archive about to be loaded or being copied: transferring; layers unpacked: loading (or
// another phase word of the load). Cache: restoring, then completed. Model-file entries from the
// host carry the host's own words.

inline constexpr std::string_view kFileQueued = "queued";
inline constexpr std::string_view kFileDownloading = "downloading";
inline constexpr std::string_view kFileCompleted = "completed";
inline constexpr std::string_view kFileFailed = "failed";
inline constexpr std::string_view kFileCanceled = "canceled";
inline constexpr std::string_view kFileTransferring = "transferring";
inline constexpr std::string_view kFileLoading = "loading";
inline constexpr std::string_view kFileRestoring = "restoring";

// ---- host job status words -------------------------------------------------------------------
//
// A host job (download or image load) has ended when its status is one of the first three,
// compared exactly; any other status means it still runs.

inline constexpr std::string_view kJobSucceeded = "succeeded";
inline constexpr std::string_view kJobFailed = "failed";
inline constexpr std::string_view kJobCanceled = "canceled";
inline constexpr std::string_view kJobQueued = "queued";

// Whether a host job's status says it has ended.
inline bool jobEnded(std::string_view status) {
  return status == kJobSucceeded || status == kJobFailed || status == kJobCanceled;
}

// The status of an archive's file entry while a download job fetches it: "failed", "queued",
// "canceled" and "completed" (for "succeeded") from the job's status, else "downloading".
inline std::string_view archiveFileStatus(std::string_view jobStatus) {
  if (jobStatus == kJobFailed) return kFileFailed;
  if (jobStatus == kJobQueued) return kFileQueued;
  if (jobStatus == kJobCanceled) return kFileCanceled;
  if (jobStatus == kJobSucceeded) return kFileCompleted;
  return kFileDownloading;
}

// ---- roles -----------------------------------------------------------------------------------

inline constexpr std::string_view kRoleRuntimeImage = "runtime-image";
inline constexpr std::string_view kRoleRuntimeCache = "runtime-cache";

// ---- the snapshot ----------------------------------------------------------------------------

struct ArtifactProgress {
  int64_t TotalFiles = 0;        // files in the current step
  int64_t CompletedFiles = 0;    // files of the step already finished
  std::string CurrentFile;       // the file being worked on
  int64_t CurrentFileIndex = 0;  // its position in the step, from 1
  int64_t Progress = 0;          // percentage of the current step
  std::string Phase;             // a phase word (above)
  int64_t CurrentBytes = 0;      // bytes done in the step
  int64_t TotalBytes = 0;        // bytes of the whole step
  int64_t SpeedBytesPerSecond = 0;
  int64_t ETASeconds = 0;
  bool Estimated = false;  // the figures are estimates, not measurements
  std::string Message;     // status line for the user, may be empty
  std::vector<ArtifactFileProgress> Files;
  // The runtime image is known to be in the pod (set only by the image load). Never written as
  // JSON: it travels only from the image load to the progress model.
  bool ImageLoaded = false;
  // When set, the step has moved no byte for a while: what the record says instead of its
  // message (StallWatch). Never written as JSON either.
  std::string Stall;

  static constexpr auto jsonFields() {
    using P = ArtifactProgress;
    return std::make_tuple(
        json::omitEmpty("totalFiles", &P::TotalFiles),
        json::omitEmpty("completedFiles", &P::CompletedFiles),
        json::omitEmpty("currentFile", &P::CurrentFile),
        json::omitEmpty("currentFileIndex", &P::CurrentFileIndex),
        json::field("progress", &P::Progress), json::omitEmpty("phase", &P::Phase),
        json::omitEmpty("currentBytes", &P::CurrentBytes),
        json::omitEmpty("totalBytes", &P::TotalBytes),
        json::omitEmpty("speedBytesPerSecond", &P::SpeedBytesPerSecond),
        json::omitEmpty("etaSeconds", &P::ETASeconds), json::omitEmpty("estimated", &P::Estimated),
        json::omitEmpty("message", &P::Message), json::omitEmpty("files", &P::Files));
  }
};

// Receives each snapshot by value (its Files are the receiver's own copy). Empty: nothing is
// reported. Steps call it from the deployment's task, the model transfer from its upload task.
using ProgressSink = std::function<void(ArtifactProgress)>;

// Hands p to sink when there is one.
inline void report(const ProgressSink& sink, ArtifactProgress p) {
  if (sink) sink(std::move(p));
}

// done × 100 / total, truncated and kept within 0..100; 0 when total is not above 0. Exact for
// every pair of 64-bit figures (no overflow on absurd host values).
int64_t percentOf(int64_t done, int64_t total);
// percent × total / 100, truncated; the bytes a percentage of total stands for. Saturates
// instead of overflowing.
int64_t bytesAtPercent(int64_t percent, int64_t total);

}  // namespace dsx
