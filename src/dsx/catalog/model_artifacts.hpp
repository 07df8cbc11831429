// Download lists for the model files: the user's hub choice, and the manifest turned into one
// list of ArtifactFile per role for that hub.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "dsx/catalog/artifact_file.hpp"
#include "dsx/catalog/model_manifest.hpp"

namespace dsx {

inline constexpr std::string_view kProviderHuggingFace = "huggingface";
inline constexpr std::string_view kProviderModelScope = "modelscope";
inline constexpr std::string_view kDefaultModelProvider = kProviderModelScope;

// Trimmed and lower-cased; blank becomes "modelscope". Anything but the two hubs is refused.
Result<std::string> normalizeModelProvider(std::string_view provider);

struct ModelArtifacts {
  std::map<std::string, std::vector<ArtifactFile>> Files;  // by role
  int64_t TotalSize = 0;                                   // all listed files together
};

// The download lists of the compiled-in manifest for one hub.
Result<ModelArtifacts> modelArtifacts(std::string_view provider);
// The same for a manifest already loaded.
Result<ModelArtifacts> modelArtifacts(std::string_view provider,
                                      const runtimeModelManifest& manifest);

// The hub's download address of one file at a pinned revision. Each of repository, revision
// and path is trimmed, must not hold empty, "." or ".." segments, and is escaped segment by
// segment.
Result<std::string> modelArtifactURL(std::string_view provider, std::string_view repository,
                                     std::string_view revision, std::string_view path);

}  // namespace dsx
