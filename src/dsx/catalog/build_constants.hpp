// Fixed values of this build: the package's identity and where it sends people.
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

}  // namespace dsx::build
