// The runtime cache release: a pre-warmed CUDA cache archive and the runtime settings it was
// built for.
//
// The compiled-in cache manifest (catalog/runtime_cache.json) is empty, so a release exists only
// when the VELA_RUNTIME_CACHE_* variables describe one; VELA_DISABLE_RUNTIME_CACHE=1 turns it
// off. A release is trusted only when its archive sits on the registry's CDN under its own
// digest, it belongs to the runtime image in use, and its fingerprint is the SHA-256 of its
// profile.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "core/env.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "dsx/catalog/runtime_image.hpp"

namespace dsx {

struct RuntimeCacheDescriptor {
  std::string Name;  // cache archive file name
  std::string URL;   // CDN address only
  int64_t Size = 0;
  std::string SHA256;              // of the archive
  std::string Fingerprint;         // SHA-256 of the profile
  std::string RuntimeImageSHA256;  // identity of the image the cache belongs to
  int64_t LayoutVersion = 0;       // only 1 is supported

  static constexpr auto jsonFields() {
    using D = RuntimeCacheDescriptor;
    return std::make_tuple(json::field("name", &D::Name), json::field("url", &D::URL),
                           json::field("size", &D::Size), json::field("sha256", &D::SHA256),
                           json::field("fingerprint", &D::Fingerprint),
                           json::field("runtimeImageSha256", &D::RuntimeImageSHA256),
                           json::field("layoutVersion", &D::LayoutVersion));
  }
};

// The runtime settings a cache was produced with.
struct runtimeCacheProfile {
  int64_t LayoutVersion = 0;
  std::string RuntimeImageSHA256;
  std::string Hardware;
  std::string KestrelRunCommit;
  std::string CUDAStackVersion;
  std::string Quantization;
  std::string LinearBackend;
  int64_t MaxModelLen = 0;
  int64_t MaxNumBatchedTokens = 0;
  int64_t MaxNumSeqs = 0;
  std::string SpeculativeMethod;
  int64_t NumSpeculativeTokens = 0;
  std::string RopeMode;
  bool EnforceEager = false;
  bool FlashInferAutotune = false;

  static constexpr auto jsonFields() {
    using P = runtimeCacheProfile;
    return std::make_tuple(json::field("layoutVersion", &P::LayoutVersion),
                           json::field("runtimeImageSha256", &P::RuntimeImageSHA256),
                           json::field("hardware", &P::Hardware),
                           json::field("kestrelrunCommit", &P::KestrelRunCommit),
                           json::field("cudaStackVersion", &P::CUDAStackVersion),
                           json::field("quantization", &P::Quantization),
                           json::field("linearBackend", &P::LinearBackend),
                           json::field("maxModelLen", &P::MaxModelLen),
                           json::field("maxNumBatchedTokens", &P::MaxNumBatchedTokens),
                           json::field("maxNumSeqs", &P::MaxNumSeqs),
                           json::field("speculativeMethod", &P::SpeculativeMethod),
                           json::field("numSpeculativeTokens", &P::NumSpeculativeTokens),
                           json::field("ropeMode", &P::RopeMode),
                           json::field("enforceEager", &P::EnforceEager),
                           json::field("flashinferAutotune", &P::FlashInferAutotune));
  }
};

struct runtimeCacheRelease {
  RuntimeCacheDescriptor Descriptor;
  runtimeCacheProfile Profile;
};

// The compiled-in cache manifest with the environment applied: a release, no release (nothing
// describes one, or VELA_DISABLE_RUNTIME_CACHE is "1"), or an error for an unreadable manifest
// or VELA_RUNTIME_CACHE_PROFILE.
Result<std::optional<runtimeCacheRelease>> loadRuntimeCacheRelease(
    const EnvLookup& env = processEnvironment());
// The same over a cache manifest document handed in.
Result<std::optional<runtimeCacheRelease>> loadRuntimeCacheRelease(std::string_view manifest,
                                                                   const EnvLookup& env);

Status validateRuntimeCacheDescriptor(const RuntimeCacheDescriptor& cache,
                                      const RuntimeImageDescriptor& image);

// The descriptor, then the profile: its fingerprint, layout, image and every runtime setting
// this system runs with.
Status validateRuntimeCacheRelease(const runtimeCacheRelease& release,
                                   const RuntimeImageDescriptor& image);

// SHA-256, in lower-case hexadecimal, of the profile's compact JSON with its keys in the fixed
// order of the fingerprint format (the two booleans first, then the rest alphabetically).
Result<std::string> runtimeCacheProfileFingerprint(const runtimeCacheProfile& profile);

}  // namespace dsx
