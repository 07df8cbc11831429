// prepareRuntimeCacheWithProgress: a pre-warmed CUDA cache restored into a pod.
//
// A cache is an archive of GPU start-up state tied to one runtime image and one set of runtime
// settings; the driver decides whether the configured release fits the deployment. This step
//
//   1. checks the descriptor against the runtime image, then the host's restore capability,
//      then its Aria2 downloader;
//   2. downloads the archive onto the user's network drive (role "runtime-cache") with the
//      download-job loop, reporting runtimeCacheProgress of every answer;
//   3. reports the restoring snapshot and asks the host, in one long call on the transfer
//      client, to restore the archive into the pod. The host may answer that the pod holds a
//      matching cache already (reused); an answer that says neither restored nor reused fails
//      with "主项目未确认预热 CUDA 缓存已恢复";
//   4. reports the final snapshot.
//
// The restore call has no job: ending ctx only aborts it, no cancel request is sent.
#pragma once

#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "dsx/artifacts/artifact_deps.hpp"
#include "dsx/artifacts/artifact_progress.hpp"
#include "dsx/catalog/runtime_cache.hpp"
#include "dsx/catalog/runtime_image.hpp"
#include "dsx/hostbridge/wire.hpp"

namespace dsx {

inline constexpr std::string_view kCacheDownloadFailed = "主项目预热 CUDA 缓存归档下载失败";
inline constexpr std::string_view kCacheJobMissing = "主项目未返回预热 CUDA 缓存下载任务 ID";
inline constexpr std::string_view kCacheDownloading = "下载并校验预热 CUDA 缓存到网盘";
inline constexpr std::string_view kCacheVerified = "预热 CUDA 缓存归档已校验，准备恢复到算力舱";
inline constexpr std::string_view kCacheRestoring = "恢复预热 CUDA 缓存到算力舱";
inline constexpr std::string_view kCacheRestored = "预热 CUDA 缓存已恢复到算力舱";
inline constexpr std::string_view kCacheReused = "算力舱已有匹配的预热 CUDA 缓存，跳过恢复";
inline constexpr std::string_view kCacheUnconfirmed = "主项目未确认预热 CUDA 缓存已恢复";

Status prepareRuntimeCacheWithProgress(const ArtifactDeps& deps, const Context& ctx,
                                       std::string_view serialNumber, std::string_view userID,
                                       const ProgressSink& sink,
                                       const RuntimeCacheDescriptor& cache,
                                       const RuntimeImageDescriptor& image);

// The archive download as a snapshot. Starts from the answer as the model download reports it;
// missing byte figures come from the progress and the cache size; one file at least; the
// archive is the current file while the job runs; file entries all get the role
// "runtime-cache", or one entry is made from the job's status. The phase, by the answer's phase
// (else its status), trimmed and in any letter case: "failed" and "canceled" stay; "completed"
// and "succeeded" show "restoring_cache" at 0 % without byte figures (the restore comes next);
// anything else shows "preparing_cache", with a status line of its own when the host sent none.
// The percentage is the host's: it is never recomputed from the bytes.
ArtifactProgress runtimeCacheProgress(const RuntimeCacheDescriptor& cache,
                                      const ArtifactPrepareResponse& answer);

}  // namespace dsx
