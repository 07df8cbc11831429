// prepareRuntimeImageWithProgress: the runtime image put into a pod's container engine.
//
// An image that comes from a registry ("oci") needs nothing here: the pod pulls it when the
// service is deployed. Otherwise the image travels as an archive on the user's network drive:
//
//   1. ask the pod to load the image from the archive on the drive (loadRuntimeImageWithProgress);
//      a pod that holds the image already, or an archive already on the drive, ends the step;
//   2. only when the host reports the archive missing: check the Aria2 downloader, download the
//      archive (role "runtime-image", with its mirrors) with the download-job loop, report the
//      hand-over to the pod, and ask the pod to load it again; an archive still missing then
//      fails with "网盘运行镜像归档准备完成后仍不可用".
//
// Runs on every deployment. Success answers ready with root = the user's download folder.
#pragma once

#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "dsx/artifacts/artifact_deps.hpp"
#include "dsx/artifacts/artifact_progress.hpp"
#include "dsx/catalog/runtime_image.hpp"
#include "dsx/hostbridge/wire.hpp"

namespace dsx {

inline constexpr std::string_view kImageArchiveDownloadFailed = "主项目 Aria2 运行镜像归档下载失败";
inline constexpr std::string_view kImageArchiveJobMissing = "主项目未返回运行镜像下载任务 ID";
inline constexpr std::string_view kImageArchiveHandOver = "准备从网盘传输运行镜像到算力舱";
inline constexpr std::string_view kImageArchiveStillMissing = "网盘运行镜像归档准备完成后仍不可用";

Result<ArtifactStatus> prepareRuntimeImageWithProgress(const ArtifactDeps& deps, const Context& ctx,
                                                       std::string_view serialNumber,
                                                       std::string_view userID,
                                                       const ProgressSink& sink,
                                                       const RuntimeImageDescriptor& image);

// The snapshot between the finished archive download and the load: the archive about to be
// transferred from the drive to the pod, nothing done yet.
ArtifactProgress imageHandOverProgress(const RuntimeImageDescriptor& image);

}  // namespace dsx
