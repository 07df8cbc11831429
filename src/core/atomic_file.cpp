#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>

namespace dsx {

namespace {

Error osError(std::string_view op, const std::string& path, int err) {
  return Error(std::string(op) + " " + path + ": " + std::strerror(err));
}

// Writes all of data to fd and flushes it; the caller closes fd.
Status writeAndSync(int fd, const std::string& path, std::string_view data) {
  if (::fchmod(fd, 0600) != 0) return fail(osError("chmod", path, errno));
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail(osError("write", path, errno));
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return fail(osError("sync", path, errno));
  return {};
}

// Flushes the directory entry of path (its rename); a directory that cannot be opened for it
// (some file systems refuse) is not an error, the rename itself already stands.
Status syncDirectoryOf(const std::string& path) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  if (dir.empty()) dir = ".";
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  int rc = ::fsync(fd);
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) return fail(osError("sync", dir, err));
  return {};
}

}  // namespace

Status writeFileAtomically(const std::string& path, std::string_view data) {
  std::string tmp = path + ".tmp";
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return fail(osError("open", tmp, errno));
  Status written = writeAndSync(fd, tmp, data);
  if (::close(fd) != 0 && written) written = fail(osError("close", tmp, errno));
  if (written && std::rename(tmp.c_str(), path.c_str()) != 0) {
    written = fail(osError("rename", tmp, errno));
  }
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  return syncDirectoryOf(path);
}

}  // namespace dsx
