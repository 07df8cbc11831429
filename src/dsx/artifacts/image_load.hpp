// Loading the runtime image into a pod from its archive on the user's network drive.
//
// The host copies the archive from the drive to the pod and loads it into the pod's container
// engine as a job: the load call (transfer client) answers at once with a job to poll every
// Timings::jobPoll on the query client, or with the image already in place. A host that does
// not find the archive on the drive fails the load call with an archive-missing message; that
// is not a failure here but the sign that the archive must be downloaded first. The load job is
// kept in the run's HostJobs (kJobImageLoad, HostJobWatch): a load the run had under way when the
// service stopped is followed while the pod still tells of it, never started again.
#pragma once

#include <optional>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "dsx/artifacts/artifact_deps.hpp"
#include "dsx/artifacts/artifact_progress.hpp"
#include "dsx/catalog/runtime_image.hpp"
#include "dsx/hostbridge/wire.hpp"

namespace dsx {

inline constexpr std::string_view kImageLoadFailed = "算力舱镜像导入失败";
inline constexpr std::string_view kImageLoadUnconfirmed = "主项目未确认运行镜像已导入算力舱";

// The load request for this deployment: the package folder, the descriptor's image reference
// trimmed (the release reference when blank), its image id as stored, the archive's name, size
// and digest, asynchronous.
ImageLoadRequest runtimeImageLoadRequest(const RuntimeImageDescriptor& image);

// Loads the image and follows the load job to its end, reporting imageLoadProgress of every
// answer. nullopt (and no error) when the host says the archive is not on the drive; otherwise
// ready with root = the user's download folder once the host confirms the image is loaded
// ("loaded", or the status "succeeded"; "reused" alone is not enough). An ended job that failed
// gives its error, else its message, else "算力舱镜像导入失败"; an answer that is neither loaded
// nor succeeded and has no job to poll gives "主项目未确认运行镜像已导入算力舱". A failed poll is
// returned without cancelling the job while ctx is live; when ctx ends during a wait or a poll
// the job is abandoned through deps.canceller and ctx's error is returned at once.
Result<std::optional<ArtifactStatus>> loadRuntimeImageWithProgress(
    const ArtifactDeps& deps, const Context& ctx, std::string_view serialNumber,
    std::string_view userID, const ProgressSink& sink, const RuntimeImageDescriptor& image,
    const ImageLoadRequest& request);

// Whether a failed load call says the archive is not on the network drive: its text with its
// causes (the host's own words), trimmed and lower-cased, holds "image archive is missing", or both
// "image archive" and "invalid size", or "运行镜像归档不存在", or "运行镜像归档缺失".
bool runtimeImageArchiveUnavailable(const Error& err);

// GET /devices/{sn}/images/load/{job}; 200 only, otherwise it fails as the host refused
// it (hostRefused; the cause "image load status host returned <status line>: <trimmed body>").
Result<ImageLoadResponse> fetchImageLoad(HostBridge& host, const Context& ctx,
                                         std::string_view serialNumber, std::string_view userID,
                                         std::string_view job);

// POST /devices/{sn}/images/load/{job}/cancel, no body; 200 only, otherwise it fails as the host
// refused it (hostRefused; the cause "image load cancel host returned <status line>: <trimmed
// body>").
Result<ImageLoadResponse> postImageLoadCancel(HostBridge& host, const Context& ctx,
                                              std::string_view serialNumber,
                                              std::string_view userID, std::string_view job);

}  // namespace dsx
