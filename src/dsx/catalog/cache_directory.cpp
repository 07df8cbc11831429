/*
 * Picks between a directory named by a release's fingerprint and a cold one named by image and
 * settings. The release is loaded, checked against the image and only then compared with the
 * settings, so a faulty release fails the call even if its settings would not have matched.
 */
#include "dsx/catalog/cache_directory.hpp"

#include "core/strings.hpp"
#include "dsx/config/limits.hpp"
#include "dsx/config/runtime_memory.hpp"

namespace dsx {

std::string ropeModeForContext(int64_t contextLength) {
  return contextLength <= config::kMaxContextLength ? "checkpoint-default" : "yarn";
}

bool runtimeCacheMatchesSettings(const runtimeCacheProfile& p, int64_t concurrency,
                                 int64_t contextLength) {
  return p.MaxModelLen == contextLength &&
         p.MaxNumBatchedTokens == config::BatchedTokensForKAndContext(concurrency, contextLength) &&
         p.MaxNumSeqs == concurrency && p.RopeMode == ropeModeForContext(contextLength);
}

Result<std::string> runtimeCacheDirectory(int64_t concurrency, int64_t contextLength,
                                          std::string_view /*modelProvider*/,
                                          const RuntimeImageDescriptor& image,
                                          const EnvLookup& env) {
  auto release = loadRuntimeCacheRelease(env);
  if (!release) return fail(release.error());
  // An absent release is no error; like a release for other settings, it falls through to the cold
  // name.
  if (*release) {
    const runtimeCacheRelease& r = **release;
    if (auto st = validateRuntimeCacheRelease(r, image); !st) return fail(st.error());
    if (runtimeCacheMatchesSettings(r.Profile, concurrency, contextLength)) {
      return toLower(r.Descriptor.Fingerprint);
    }
  }
  // Context length comes before concurrency: 65000 tokens with concurrency 2 end the name in
  // "-65000-2".
  return "cold-" + runtimeImageIdentitySHA256(image) + "-" + std::to_string(contextLength) + "-" +
         std::to_string(concurrency);
}

}  // namespace dsx
