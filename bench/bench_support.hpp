// What the benchmark programs share.
#pragma once

#include <filesystem>
#include <string>

namespace dsx::bench {

// An empty folder of this name below the system's temporary folder (emptied if it was there).
inline std::string tempDir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

}  // namespace dsx::bench
