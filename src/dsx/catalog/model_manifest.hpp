// The model manifest: which files make up the target and draft checkpoints, where each hub
// serves them and where they go in the runtime container.
//
// The manifest is a JSON document compiled into the executable (catalog/model_manifest.json).
// It is parsed and validated afresh on every load; nothing is cached. Unknown keys are ignored.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/error.hpp"
#include "core/json.hpp"

namespace dsx {

inline constexpr std::string_view kModelManifestSchema = "model-host.runtime-model-manifest.v1";

struct runtimeManifestFile {
  std::string Path;  // a single path element once trimmed
  int64_t Size = 0;
  std::string SHA256;  // 64 hexadecimal digits, either case

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("path", &runtimeManifestFile::Path),
                           json::field("size", &runtimeManifestFile::Size),
                           json::field("sha256", &runtimeManifestFile::SHA256));
  }
};

struct runtimeManifestSource {
  std::string Repository;  // owner/name on the hub
  std::string Revision;    // an immutable commit: 40 hexadecimal digits
  // When not empty, replaces the model's default file list for this hub.
  std::vector<runtimeManifestFile> Files;

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("repository", &runtimeManifestSource::Repository),
                           json::field("revision", &runtimeManifestSource::Revision),
                           json::omitEmpty("files", &runtimeManifestSource::Files));
  }
};

struct runtimeManifestModel {
  std::string Role;         // "target" or "draft"
  std::string Name;         // display name of the checkpoint
  std::string Destination;  // "/model" for the target, "/draft" for the draft
  std::map<std::string, runtimeManifestSource> Sources;  // by provider key
  std::vector<runtimeManifestFile> Files;                // the default file list

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("role", &runtimeManifestModel::Role),
                           json::field("name", &runtimeManifestModel::Name),
                           json::field("destination", &runtimeManifestModel::Destination),
                           json::field("sources", &runtimeManifestModel::Sources),
                           json::field("files", &runtimeManifestModel::Files));
  }
};

struct runtimeModelManifest {
  std::string Schema;
  std::string Policy;
  std::string Detection;                               // passed on to the catalog unchecked
  std::map<std::string, std::string> RegionProviders;  // passed on to the catalog unchecked
  std::string Integrity;
  std::string Cache;
  std::vector<runtimeManifestModel> Models;

  static constexpr auto jsonFields() {
    return std::make_tuple(
        json::field("schema", &runtimeModelManifest::Schema),
        json::field("policy", &runtimeModelManifest::Policy),
        json::field("detection", &runtimeModelManifest::Detection),
        json::omitEmpty("regionProviders", &runtimeModelManifest::RegionProviders),
        json::field("integrity", &runtimeModelManifest::Integrity),
        json::field("cache", &runtimeModelManifest::Cache),
        json::field("models", &runtimeModelManifest::Models));
  }
};

// Parses and validates the compiled-in manifest.
Result<runtimeModelManifest> loadRuntimeModelManifest();

// Parses and validates a manifest document; parse failures read "decode model manifest: ...".
Result<runtimeModelManifest> decodeRuntimeModelManifest(std::string_view text);

// Checks the header, both roles with their destinations, names, immutable sources on both hubs
// and every file list. The first fault found is returned.
Status validateRuntimeModelManifest(const runtimeModelManifest& manifest);

// Checks one file list; label names it in messages ("target", "draft/huggingface").
Status validateRuntimeManifestFiles(std::string_view label,
                                    const std::vector<runtimeManifestFile>& files);

}  // namespace dsx
