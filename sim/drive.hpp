// Drive: the user's network drive, a folder on this machine.
//
// Requests name files on the drive by a storage path, a role and a file name. Those come from
// outside, so every path is checked before use: the storage path must be relative and clean
// (no "." or ".." elements, no empty elements), role and name must be bare names. A request can
// therefore never reach a file outside the drive folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace dsx::sim {

class Drive {
 public:
  explicit Drive(std::string root) : root_(std::move(root)) {}
  const std::string& root() const { return root_; }

  // root/storagePath/role/name, or an error naming what is not allowed.
  Result<std::string> filePath(std::string_view storagePath, std::string_view role,
                               std::string_view name) const;

  // The size of a regular file, nullopt when there is none.
  static std::optional<int64_t> fileSize(const std::string& path);
  // Creates the file (and its folders) when needed and sets its length; growing leaves a hole,
  // so a download of many gigabytes takes no disk space.
  static Status resize(const std::string& path, int64_t size);

 private:
  std::string root_;
};

}  // namespace dsx::sim
