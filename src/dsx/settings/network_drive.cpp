/*
 * Checks the user id, then joins the mount root and the fixed drive folder into one normalized
 * path, without touching the disk.
 */
#include "dsx/settings/network_drive.hpp"

#include <filesystem>

#include "core/strings.hpp"
#include "dsx/catalog/descriptor.hpp"
#include "dsx/catalog/text_rules.hpp"

namespace dsx {

Result<std::string> networkDriveRoot(std::string_view userID, const EnvLookup& env) {
  std::string_view id = trim(userID);
  if (id.empty() || id == "." || id == ".." || !isPlainFileName(id)) {
    return fail("user id is invalid");
  }

  std::string mount = envTrimmed(env, "VELA_NETWORK_DRIVE_MOUNT");
  if (mount.empty()) mount = kDefaultNetworkDriveMount;
  std::string_view folder = kNetworkDrivePath;
  // Joining a path that starts with "/" would replace the mount instead of extending it, so the
  // leading slashes go first.
  while (folder.starts_with('/'))
    folder.remove_prefix(1);
  while (folder.ends_with('/'))
    folder.remove_suffix(1);
  std::string root = (std::filesystem::path(mount) / folder).lexically_normal().string();
  while (root.size() > 1 && root.ends_with('/'))
    root.pop_back();
  return root;
}

}  // namespace dsx
