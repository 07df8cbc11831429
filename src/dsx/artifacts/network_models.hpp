// prepareNetworkModelsWithProgress: the model files of one hub downloaded onto the user's
// network drive by the host, ready for the transfer to a pod.
//
// Order: the host must offer the Aria2 downloader (checked first, before anything is built);
// the provider's model files (roles "target" and "draft") go into one download job in the
// package folder with digest checks; the job is driven to its end by the download-job loop.
// Files the host finds on the drive already are not fetched again, so a second run succeeds
// from the job's first answer. On success the answer is ready with root = this user's download
// folder as the process sees it (networkDriveRoot), every other field empty.
#pragma once

#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "dsx/artifacts/artifact_deps.hpp"
#include "dsx/artifacts/artifact_progress.hpp"
#include "dsx/hostbridge/wire.hpp"

namespace dsx {

inline constexpr std::string_view kModelDownloadFailed = "主项目 Aria2 模型制品下载失败";
inline constexpr std::string_view kModelDownloadJobMissing = "主项目未返回模型制品下载任务 ID";

// provider is already normalised ("modelscope" or "huggingface").
Result<ArtifactStatus> prepareNetworkModelsWithProgress(const ArtifactDeps& deps,
                                                        const Context& ctx, std::string_view userID,
                                                        std::string_view provider,
                                                        const ProgressSink& sink);

// A download job's answer as a snapshot, field by field as the host reports it (an empty phase
// stays empty, nothing is recomputed); the files are a copy; ImageLoaded false.
ArtifactProgress networkModelProgress(const ArtifactPrepareResponse& answer);

}  // namespace dsx
