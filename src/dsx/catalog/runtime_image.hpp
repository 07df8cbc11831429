// The runtime image descriptor: which KestrelRun image the model runs in and where its archive
// is downloaded from.
//
// The built-in descriptor (catalog/runtime_image.json, source "archive") names a compressed
// image archive on the registry's CDN with two hub mirrors. Eight VELA_RUNTIME_IMAGE_*
// variables adjust it; validation then makes sure every location stays pinned and immutable.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "dsx/catalog/artifact_file.hpp"

namespace dsx {

struct RuntimeImageDescriptor {
  std::string Name;                // archive file name
  std::string Source;              // "archive" (also when empty) or "oci", any letter case
  std::string Image;               // image reference with a tag or a digest
  std::string ImageID;             // "sha256:" + 64 hexadecimal digits, once loaded
  std::string RuntimeImageSHA256;  // the image identity, optionally "sha256:"-prefixed
  std::string URL;                 // primary archive address
  std::vector<std::string> URLs;   // every archive address (mirrors), usually including URL
  int64_t Size = 0;                // archive bytes
  std::string SHA256;              // archive digest; for "oci" the digest the reference pins

  static constexpr auto jsonFields() {
    using D = RuntimeImageDescriptor;
    return std::make_tuple(json::field("name", &D::Name), json::omitEmpty("source", &D::Source),
                           json::omitEmpty("image", &D::Image),
                           json::omitEmpty("imageId", &D::ImageID),
                           json::omitEmpty("runtimeImageSha256", &D::RuntimeImageSHA256),
                           json::omitEmpty("url", &D::URL), json::omitEmpty("urls", &D::URLs),
                           json::field("size", &D::Size), json::field("sha256", &D::SHA256));
  }
};

// The release image reference: registry host, maker's namespace, repository and tag.
std::string releaseImageReference();
// The same image pinned by digest, the only reference an "oci" descriptor may use.
std::string releaseOCIImageReference();

// The compiled-in descriptor with the environment overrides applied. Never fails: fields the
// document could not fill stay empty and validation refuses them.
RuntimeImageDescriptor runtimeImageDescriptor(const EnvLookup& env = processEnvironment());

// VELA_RUNTIME_IMAGE_SIZE as a base-10 integer; 0 when unset or unreadable.
int64_t runtimeImageSize(const EnvLookup& env = processEnvironment());

Status validateRuntimeImageDescriptor(const RuntimeImageDescriptor& d);

// Checks a hub mirror address of the archive named name: https on a hub's host, inside the
// pinned runtime repository, at a 40-digit revision, ending in the archive's name.
Status validateRuntimeImageMirror(std::string_view url, std::string_view name);

// "sha256:" (any letter case) followed by 64 hexadecimal digits, after trimming.
bool validRuntimeImageID(std::string_view id);

// The image identity in lower case: "runtimeImageSha256" without its "sha256:" prefix, else the
// archive's SHA-256.
std::string runtimeImageIdentitySHA256(const RuntimeImageDescriptor& d);

// True when the image is pulled from the registry instead of loaded from an archive.
bool runtimeImageUsesOCI(const RuntimeImageDescriptor& d);

// The archive as a download: name, size, SHA-256, mirrors and primary address.
ArtifactFile runtimeImageArtifact(const RuntimeImageDescriptor& d);

}  // namespace dsx
