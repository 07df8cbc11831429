/*
 * Turns getenv's null into nullopt, so a variable set to nothing stays distinct from an unset one
 * until envTrimmed merges them.
 */
#include "core/env.hpp"

#include <cstdlib>

#include "core/strings.hpp"

namespace dsx {

EnvLookup processEnvironment() {
  return [](const char* name) -> std::optional<std::string> {
    const char* v = std::getenv(name);
    if (v == nullptr) return std::nullopt;
    // Copied, since a later setenv may invalidate v.
    return std::string(v);
  };
}

std::string envTrimmed(const EnvLookup& env, const char* name) {
  auto v = env(name);
  return v ? trimmed(*v) : std::string();
}

}  // namespace dsx
