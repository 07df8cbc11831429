// The host calls that start, poll and cancel a network-drive download job.
//
// The host bridge downloads large files (model files, the runtime image archive, the cache
// archive) with its Aria2 downloader straight onto the user's network drive, into the package
// folder, verifies them and keeps them there for later installations. A job belongs to a user,
// not to a pod. All three calls use the query client; the job id travels as one path segment.
#pragma once

#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "dsx/catalog/descriptor.hpp"
#include "dsx/hostbridge/host_client.hpp"
#include "dsx/hostbridge/wire.hpp"

namespace dsx {

// The package folder relative to the root of the user's network drive, without a leading or
// trailing "/": where every download job stores its files (at storage path/role/name).
inline constexpr std::string_view kArtifactStoragePath =
    kNetworkDrivePath.substr(1, kNetworkDrivePath.size() - 2);
static_assert(kNetworkDrivePath.starts_with('/') && kNetworkDrivePath.ends_with('/'));

// The namespace of every artifact request: the package identifier followed by "/models".
std::string artifactNamespace();

// POST /artifacts/prepare. 200 or 202 answers the job; any other status fails as the host refused
// it (hostRefused; the cause "artifact preparation host returned <status line>: <trimmed body>").
Result<ArtifactPrepareResponse> requestArtifactPreparation(HostBridge& host, const Context& ctx,
                                                           std::string_view userID,
                                                           std::string_view artifactNamespace,
                                                           std::string_view storagePath,
                                                           const ArtifactMap& artifacts,
                                                           bool verify);

// GET /artifacts/prepare/{job}; 200 only, otherwise it fails as the host refused
// it (hostRefused; the cause "artifact preparation status host returned <status line>: <trimmed
// body>").
Result<ArtifactPrepareResponse> fetchArtifactPreparation(HostBridge& host, const Context& ctx,
                                                         std::string_view userID,
                                                         std::string_view job);

// POST /artifacts/prepare/{job}/cancel, no body; 200 only, otherwise it fails as the host refused
// it (hostRefused; the cause "artifact preparation cancel host returned <status line>: <trimmed
// body>").
Result<ArtifactPrepareResponse> postArtifactPreparationCancel(HostBridge& host, const Context& ctx,
                                                              std::string_view userID,
                                                              std::string_view job);

}  // namespace dsx
