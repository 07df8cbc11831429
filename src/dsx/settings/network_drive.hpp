// The folder on the user's network drive that holds the downloads, as this process sees it.
//
// The network drive is mounted into the process at a mount root ("/hbxapp/run/mnt/home" on the
// platform; the setting VELA_NETWORK_DRIVE_MOUNT moves it for a local run or a test). The
// downloads live in the catalog's network-drive path below it.
#pragma once

#include <string>
#include <string_view>

#include "core/env.hpp"
#include "core/error.hpp"

namespace dsx {

inline constexpr std::string_view kDefaultNetworkDriveMount = "/hbxapp/run/mnt/home";

// The mount root joined with the network-drive path, without a trailing "/". The user id does
// not enter the path; it is checked all the same, and a blank id, "." or "..", or one holding
// "/", backslash, NUL, CR or LF (after trimming) gives "user id is invalid".
Result<std::string> networkDriveRoot(std::string_view userID,
                                     const EnvLookup& env = processEnvironment());

}  // namespace dsx
