// prepareArtifactsForSettingsWithFileProgress: everything a deployment needs in a pod before
// its service can start: the model files, the runtime image and, when one fits the settings,
// the pre-warmed cache. The one entry point of the artifact steps.
//
// One deployment at a time, across all users and pods, does this work: the driver first takes
// the artifact token, as runID (the token may be kept for the run that held it before a restart:
// Token::keepFor). When another deployment holds it, the driver reports that it waits for its
// turn (phase "artifact_turn", "等待其他部署完成模型传输") and waits until the token is free or
// ctx ends (then ctx's error at once, nothing else done); once its turn has come it says so
// ("检查模型缓存与固定运行镜像") and goes on. The token is put back on every way out. Then, in
// this fixed order, which is the order of the steps' bands on the deployment's progress scale,
// so that every report of a step lands after the reports of the steps before it:
//
//   1. the provider normalised ("modelProvider must be huggingface or modelscope");
//   2. the pod asked which model files it holds (no digest checks);
//   3. unless the pod is ready: the model files downloaded onto the network drive;
//   4. the runtime image descriptor and the cache release read (a release must validate against
//      the image);
//   5. unless the pod was ready: the model files transferred from the drive to the pod, whose
//      answer replaces the one of step 2; its progress goes through modelTransferProgress, with
//      the speed and time left of the bytes this step streams, and a StallWatch that says so
//      when the pod has taken no byte for Timings::transferStall;
//   6. the runtime image prepared and loaded (on every deployment): its archive downloaded when
//      the drive lacks it, copied to the pod and loaded;
//   7. when a release exists and its profile matches the settings (runtimeCacheMatchesSettings:
//      context length, batched tokens and rope mode for that length, sequences), the cache
//      restored; otherwise skipped without a report;
//   8. unless the pod's store is ready with a non-blank root: "算力舱未返回可用的模型缓存目录".
//
// Every step's error is returned unchanged. Work done before a failure stays done; the next
// deployment finds it. The sink is called from the calling thread only.
//
// checkArtifactsInPlace is step 2 alone, without the token: for a run that finished its file work
// before a restart, which must not queue behind other runs' file work to find its pod's store.
#pragma once

#include <cstdint>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/token.hpp"
#include "dsx/artifacts/artifact_deps.hpp"
#include "dsx/artifacts/artifact_progress.hpp"
#include "dsx/artifacts/device_models.hpp"
#include "dsx/hostbridge/wire.hpp"

namespace dsx {

inline constexpr std::string_view kModelTransferMessage = "向算力舱传输已校验的模型权重";
inline constexpr std::string_view kNoModelStoreRoot = "算力舱未返回可用的模型缓存目录";

// On success the pod's model store: ready, with the root the service mounts.
Result<ArtifactStatus> prepareArtifactsForSettingsWithFileProgress(
    const ArtifactDeps& deps, Token& artifactToken, std::string_view runID, const Context& ctx,
    std::string_view serial, std::string_view userID, const ProgressSink& sink, int64_t maxNumSeqs,
    int64_t contextLength, std::string_view modelProvider);

// The pod's model store as it stands, for the provider's files.
Result<ArtifactStatus> checkArtifactsInPlace(const ArtifactDeps& deps, const Context& ctx,
                                             std::string_view serial, std::string_view userID,
                                             std::string_view modelProvider);

// One report of the model transfer as a snapshot: phase "transferring", its status line, the
// bytes and their percentage (truncated, within 0..100), the current file by name and position
// among all model files, and speed (bytes per second of the bytes really streamed, 0 when
// nothing moves) with the seconds the bytes still to stream take at that speed.
ArtifactProgress modelTransferProgress(const TransferReport& report, int64_t speed);

// The snapshot of the wait for the artifact token (message kArtifactTurnWaiting or
// kArtifactTurnTaken).
ArtifactProgress artifactTurnProgress(std::string_view message);

}  // namespace dsx
