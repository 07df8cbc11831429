// ArtifactFile: one file to download, in the shape it travels through the system (host bridge
// artifact requests, the catalog's artifact groups).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace dsx {

struct ArtifactFile {
  std::string Name;  // relative to the checkpoint directory
  int64_t Size = 0;
  std::string SHA256;             // 64 hexadecimal digits
  std::vector<std::string> URLs;  // alternative download addresses (mirrors)
  std::string URL;                // the download address

  static constexpr auto jsonFields() {
    return std::make_tuple(
        json::field("name", &ArtifactFile::Name), json::field("size", &ArtifactFile::Size),
        json::field("sha256", &ArtifactFile::SHA256), json::omitEmpty("urls", &ArtifactFile::URLs),
        json::omitEmpty("url", &ArtifactFile::URL));
  }
};

}  // namespace dsx
