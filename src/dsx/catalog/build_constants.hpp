// Fixed values of this build: the package's identity, where it sends people and the pinned
// locations and digests of everything it downloads.
//
// The compiled-in runtime image descriptor names these values through @NAME@ placeholders that
// are filled in when it is read, so each value is written here once. The model manifest carries
// its own repositories, revisions and per-file hashes.
#pragma once

#include <string_view>

namespace dsx::build {

// The package identifier: in the health answer, the catalog, the landing page's link and, with
// "/models" appended, the namespace of every artifact request.
inline constexpr std::string_view kPackageID = "com.hbxapp.vela38-27b-kestrelrun";

// The Atrium application's subdomain label on the user's box.
inline constexpr std::string_view kAtriumSubdomain = "atrium";
// The box domain used when the page's host name has none (a bare local name, an internal name).
inline constexpr std::string_view kFallbackBoxDomain = "dev.hbxapp.net";

// The platform's host-bridge service, reached when no backend URL is configured.
inline constexpr std::string_view kDefaultBackendURL = "http://host-bridge.hbxapp:40794";

// The data directory used when none is configured.
inline constexpr std::string_view kDefaultDataDir = "/hbxapp/var/vela38-27b";

inline constexpr std::string_view kProtocolVersion = "1.1";

// ---- container registry ----------------------------------------------------------------------

// The registry that hosts the runtime image, and the static CDN host that serves its blobs.
inline constexpr std::string_view kRegistryHost = "registry.hbxapp.net";
inline constexpr std::string_view kRegistryCDNHost = "registry-cdn.hbxapp.net";
// The maker's namespace on that registry.
inline constexpr std::string_view kMakerNamespace = "hbxapp";

// ---- model hubs ------------------------------------------------------------------------------

inline constexpr std::string_view kHuggingFaceHost = "huggingface.co";
inline constexpr std::string_view kModelScopeHost = "www.modelscope.cn";

// ---- runtime image ---------------------------------------------------------------------------

// The release image: kRegistryHost/kMakerNamespace/kRuntimeImageRepository:kRuntimeImageTag.
inline constexpr std::string_view kRuntimeImageRepository = "vela38-27b-kestrelrun";
inline constexpr std::string_view kRuntimeImageTag = "thor-0.6.6-cb2ebf0";
// The image's digest once loaded (its ID without the "sha256:" prefix).
inline constexpr std::string_view kRuntimeImageDigest =
    "781bc3b4531848ebad373bd0f14ccb51b5fd88fe299c643b5b710641541e3a23";
// The SHA-256 of the compressed image archive.
inline constexpr std::string_view kRuntimeArchiveDigest =
    "c54940b0b4e0ea99f8077be6493c7b9a9074bd82a4712ad72f66e5c123c536ef";

// The hub repository (owner/name, the same on both hubs) that mirrors the image archive, and
// its pinned revision on each hub.
inline constexpr std::string_view kRuntimeRepository = "hbxapp/Vela3.8-27B-KestrelRun-Runtime";
inline constexpr std::string_view kRuntimeModelScopeRevision =
    "2e4932d7b56f183154d9225a1bf7a47e14c47015";
inline constexpr std::string_view kRuntimeHuggingFaceRevision =
    "3b617b5e40180744cb69f512b3b91e8eac8de66f";

// The KestrelRun commit the runtime image was built from; the image tag ends in its first seven
// digits.
inline constexpr std::string_view kKestrelRunCommit = "cb2ebf0acb4f3e8bca9ddcb829d1ea77fbac0fa5";

static_assert(kRuntimeImageDigest.size() == 64 && kRuntimeArchiveDigest.size() == 64);
static_assert(kRuntimeModelScopeRevision.size() == 40 && kRuntimeHuggingFaceRevision.size() == 40);
static_assert(kKestrelRunCommit.size() == 40 &&
              kRuntimeImageTag.ends_with(kKestrelRunCommit.substr(0, 7)));

}  // namespace dsx::build
