// Record ids from the operating system's secure random source.
#pragma once

#include <string>

#include "core/error.hpp"

namespace dsx {

// 24 lower-case hexadecimal characters: 12 random bytes. Fails only when the source fails.
Result<std::string> randomID();

}  // namespace dsx
