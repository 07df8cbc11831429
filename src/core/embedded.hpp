// Documents compiled into the executable (see cmake/Embed.cmake).
#pragma once

#include <optional>
#include <string_view>

namespace dsx {

// The bytes of a compiled-in document, by its path below src/dsx (for example
// "landing/landing.html"), or nullopt when no such document was embedded.
std::optional<std::string_view> embedded(std::string_view name);

}  // namespace dsx
