// EnvLookup: how settings are read from the environment.
//
// Readers take the lookup as a value, so tests hand in their own variables instead of changing
// the process environment under other threads.
#pragma once

#include <functional>
#include <optional>
#include <string>

namespace dsx {

// The value of a variable, or nullopt when it is not set.
using EnvLookup = std::function<std::optional<std::string>(const char* name)>;

// Reads the process environment.
EnvLookup processEnvironment();

// The variable's value trimmed of white space; empty when unset or blank.
std::string envTrimmed(const EnvLookup& env, const char* name);

}  // namespace dsx
