/*
 * Replaces a file by filling a temporary one in the same directory and renaming it over the
 * target. Each step reports a StepResult naming where it failed, and the first failure before or
 * at the rename stops the replacement and removes the temporary file. Data is synced before the
 * rename, so the new name never points at content that is not yet on disk.
 */
#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace dsx {

namespace {

using Step = AtomicWriteStep;
using StepResult = std::expected<void, AtomicWriteError>;

std::unexpected<AtomicWriteError> osError(Step step, std::string_view op, const std::string& path,
                                          int err) {
  return std::unexpected(
      AtomicWriteError{step, Error(std::string(op) + " " + path + ": " + std::strerror(err))});
}

std::string directoryOf(const std::string& path) {
  // A bare file name has an empty parent, which open would reject, so it maps to the current
  // directory.
  std::string dir = std::filesystem::path(path).parent_path().string();
  return dir.empty() ? "." : dir;
}

// Creates the temporary file; its name is returned through tmp.
StepResult createTemporary(const std::string& path, std::string_view pattern, std::string& tmp,
                           int& fd) {
  if (pattern.empty()) {
    tmp = temporaryFileFor(path);
    fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } else {
    tmp = (std::filesystem::path(directoryOf(path)) / pattern).string();
    auto x = pattern.find("XXXXXX");
    // mkostemps needs the length of what follows the X's: ".models-XXXXXX.json" has 19 characters
    // and x = 8, so 19 - 8 - 6 = 5. Without the X's it fails, reported as a Create error.
    int suffix = x == std::string_view::npos ? 0 : static_cast<int>(pattern.size() - x - 6);
    // Rewrites the X's inside tmp, so the caller gets the real name to rename or unlink.
    fd = ::mkostemps(tmp.data(), suffix, O_CLOEXEC);
  }
  if (fd < 0) return osError(Step::Create, "open", tmp, errno);
  return {};
}

// Writes all of data to fd and flushes it; the caller closes fd.
StepResult writeAndSync(int fd, const std::string& tmp, std::string_view data) {
  // The mode given to open counts only for a file it creates; a leftover temporary file would keep
  // its old mode, so it is set before any data goes in.
  if (::fchmod(fd, 0600) != 0) return osError(Step::Chmod, "chmod", tmp, errno);
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return osError(Step::Write, "write", tmp, errno);
    // A write may be partial: 4096 of 10000 bytes taken leaves 5904 for the next round.
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (::fsync(fd) != 0) return osError(Step::Sync, "sync", tmp, errno);
  return {};
}

// Flushes the directory entry of path (its rename); a directory that cannot be opened for it
// (some file systems refuse) is not an error, the rename itself already stands.
StepResult syncDirectoryOf(const std::string& path) {
  std::string dir = directoryOf(path);
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return {};
  int rc = ::fsync(fd);
  // Saved at once, since close may overwrite errno.
  int err = errno;
  ::close(fd);
  if (rc != 0 && err != EINVAL) return osError(Step::Sync, "sync", dir, err);
  return {};
}

}  // namespace

StepResult replaceFileAtomically(const std::string& path, std::string_view data,
                                 std::string_view tempPattern) {
  std::string tmp;
  int fd = -1;
  if (auto created = createTemporary(path, tempPattern, tmp, fd); !created) return created;
  StepResult written = writeAndSync(fd, tmp, data);
  // The descriptor is closed even after a failed write, but an earlier error is kept over the one
  // from close.
  if (::close(fd) != 0 && written) written = osError(Step::Close, "close", tmp, errno);
  if (written && std::rename(tmp.c_str(), path.c_str()) != 0) {
    written = osError(Step::Rename, "rename", tmp, errno);
  }
  if (!written) {
    ::unlink(tmp.c_str());
    return written;
  }
  return syncDirectoryOf(path);
}

std::string temporaryFileFor(const std::string& path) {
  return path + "." + std::to_string(::getpid()) + ".tmp";
}

Status writeFileAtomically(const std::string& path, std::string_view data) {
  auto replaced = replaceFileAtomically(path, data);
  if (!replaced) return fail(std::move(replaced.error().error));
  return {};
}

}  // namespace dsx
