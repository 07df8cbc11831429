/*
 * Builds file paths below the drive root from request names, and reads or sets file lengths. Paths
 * should come from filePath, since fileSize and resize do not check where the path they get leads.
 */
#include "sim/drive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "core/strings.hpp"
#include "sim/scenario.hpp"

namespace dsx::sim {

Result<std::string> Drive::filePath(std::string_view storagePath, std::string_view role,
                                    std::string_view name) const {
  if (storagePath.empty() || storagePath.front() == '/')
    return fail("storagePath must be a relative path on the network drive");
  for (const auto& element : split(storagePath, '/')) {
    if (!isBareName(element)) return fail("storagePath must be a clean relative path");
  }
  if (!isBareName(role)) return fail("artifact role must be a bare name");
  if (!isBareName(name)) return fail("artifact name must be a bare name");
  // Root /d with a/b, r and f gives /d/a/b/r/f.
  std::string path = root_;
  path += '/';
  path += storagePath;
  path += '/';
  path += role;
  path += '/';
  path += name;
  return path;
}

std::optional<int64_t> Drive::fileSize(const std::string& path) {
  struct stat st {};
  // A failed stat and a directory both give nullopt, so the caller cannot tell them apart.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<int64_t>(st.st_size);
}

Status Drive::resize(const std::string& path, int64_t size) {
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return fail("create folder for " + path + ": " + ec.message());
  // Without O_TRUNC, existing content up to the new size stays.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return fail("open " + path + ": " + std::strerror(errno));
  int rc = ::ftruncate(fd, size);
  // Saved before close, which may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0) return fail("resize " + path + ": " + std::strerror(err));
  return {};
}

}  // namespace dsx::sim
