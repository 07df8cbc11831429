// Shared fixtures of the catalog tests: a fake environment and a valid runtime cache release.
#pragma once

#include <map>
#include <string>

#include "core/env.hpp"
#include "dsx/catalog/build_constants.hpp"
#include "dsx/catalog/registry_cdn.hpp"

namespace dsx::testing {

using EnvMap = std::map<std::string, std::string>;

inline EnvLookup fakeEnv(EnvMap vars) {
  return [vars = std::move(vars)](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// A cache archive digest and the fingerprint of kValidCacheProfile (computed outside the code).
inline constexpr const char* kCacheArchiveSHA256 =
    "e5ca2a31ce3f83b55b21136d65b5a9b6b48a942d6da01b93fd197a25302dbcbe";
inline constexpr const char* kValidCacheFingerprint =
    "c2bbf9c5a32f89479f78921a1fbea89b1d80281defd910a0c11791263a8ad0d7";
// Built for K = 8, L = 65000 on the built-in image.
inline constexpr const char* kValidCacheProfile =
    R"({"layoutVersion":1,"runtimeImageSha256":"781bc3b4531848ebad373bd0f14ccb51b5fd88fe299c643b5b710641541e3a23",)"
    R"("hardware":"nvidia-thor-sm110","kestrelrunCommit":"cb2ebf0acb4f3e8bca9ddcb829d1ea77fbac0fa5",)"
    R"("cudaStackVersion":"26.07","quantization":"mlx-4bit","linearBackend":"cuda",)"
    R"("maxModelLen":65000,"maxNumBatchedTokens":16384,"maxNumSeqs":8,"speculativeMethod":"dflash",)"
    R"("numSpeculativeTokens":15,"ropeMode":"checkpoint-default","enforceEager":false,)"
    R"("flashinferAutotune":false})";

// The environment of a valid cache release.
inline EnvMap validCacheEnv() {
  return {
      {"VELA_RUNTIME_CACHE_NAME", "vela38-cuda-cache.tar.zst"},
      {"VELA_RUNTIME_CACHE_URL", registryCDNBlobURL(kCacheArchiveSHA256)},
      {"VELA_RUNTIME_CACHE_SIZE", "123456789"},
      {"VELA_RUNTIME_CACHE_SHA256", kCacheArchiveSHA256},
      {"VELA_RUNTIME_CACHE_FINGERPRINT", kValidCacheFingerprint},
      {"VELA_RUNTIME_CACHE_RUNTIME_IMAGE_SHA256", std::string(build::kRuntimeImageDigest)},
      {"VELA_RUNTIME_CACHE_LAYOUT_VERSION", "1"},
      {"VELA_RUNTIME_CACHE_PROFILE", kValidCacheProfile},
  };
}

inline EnvMap with(EnvMap base, const EnvMap& changes) {
  for (const auto& [k, v] : changes)
    base[k] = v;
  return base;
}

}  // namespace dsx::testing
