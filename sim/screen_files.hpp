// The screens' static files, compiled into the simulator (see cmake/Embed.cmake).
#pragma once

#include <optional>
#include <string_view>

namespace dsx::sim::screens {

// The bytes of a file of sim/screens by its name there ("index.html"); nullopt for no such file.
std::optional<std::string_view> embedded(std::string_view name);

}  // namespace dsx::sim::screens
