// Which runtime cache directory a service with given settings uses.
//
// A cache release is used only for the exact settings it was built for; its directory is named
// by its fingerprint. Every other setting gets a cold directory of its own, named by the image
// identity and the settings, so caches built for different settings never mix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/env.hpp"
#include "core/error.hpp"
#include "dsx/catalog/runtime_cache.hpp"
#include "dsx/catalog/runtime_image.hpp"

namespace dsx {

// The runtime's rope scaling for context length L: "checkpoint-default" up to the maximum
// context length, "yarn" above.
std::string ropeModeForContext(int64_t contextLength);

// True when the profile was built for exactly concurrency K and context length L.
bool runtimeCacheMatchesSettings(const runtimeCacheProfile& profile, int64_t concurrency,
                                 int64_t contextLength);

// The release's fingerprint (lower case) when a valid release matches the settings, else
// "cold-<image identity>-<L>-<K>". A cache release that fails to load or validate is an error.
// The provider does not enter the name.
Result<std::string> runtimeCacheDirectory(int64_t concurrency, int64_t contextLength,
                                          std::string_view modelProvider,
                                          const RuntimeImageDescriptor& image,
                                          const EnvLookup& env = processEnvironment());

}  // namespace dsx
