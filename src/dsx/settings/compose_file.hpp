// The compose file that runs the model on a pod as one container service.
//
// The host bridge's service deployment receives it as written; the pod's compose tooling
// expands ${HBX_AGENT_CACHE_DIR}. The service listens on the pod's LAN address at port 8005
// with the given context length and parallel slot count, reads the target and draft
// checkpoints read-only from the pod's artifact storage root, and keeps the runtime's
// compilation cache in a directory named for the settings, so caches of different settings
// never mix.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "core/env.hpp"
#include "core/error.hpp"
#include "dsx/config/deployment_mode.hpp"

namespace dsx {

// A plain IPv4 or IPv6 address, as the compose file accepts a pod's LAN IP.
bool validLanIP(std::string_view ip);

// The compose file for concurrency K and context length L, or the first failing check in this
// order: K in 1..8, L in 65000..262144, K = 1 above 65536, the provider, the storage root
// (trimmed: absolute, free of CR, LF and NUL), the LAN IP (trimmed: a plain IPv4 or IPv6
// address), the runtime image descriptor, the runtime cache release. The mode and the
// older-form flag do not change the file.
Result<std::string> composeForSettings(int64_t concurrency, int64_t contextLength,
                                       std::string_view modelProvider,
                                       const config::DeploymentMode& mode, std::string_view lanIP,
                                       bool olderForm, std::string_view storageRoot,
                                       const EnvLookup& env = processEnvironment());

}  // namespace dsx
