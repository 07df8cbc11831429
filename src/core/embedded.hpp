// Documents compiled into the executable (see cmake/Embed.cmake).
#pragma once

#include <optional>
#include <string_view>

namespace dsx {

// The bytes of a compiled-in document, by its path below src/dsx (for example
// "frame/landing.html") or, for one kept elsewhere, its path in the project
// ("docs/openapi.yaml"); nullopt when no such document was embedded.
std::optional<std::string_view> embedded(std::string_view name);

}  // namespace dsx
