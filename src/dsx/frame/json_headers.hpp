// withJSONHeaders: the headers every answer carries, and preflight answers.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "http/message.hpp"

namespace dsx {

// The origins allowed to make credentialed cross-origin calls, from a comma-separated list of
// exact origins (VELA_DSX_ALLOWED_ORIGINS); blanks around each are trimmed, empty items dropped.
std::vector<std::string> parseAllowedOrigins(std::string_view list);

// Sets "Cache-Control: no-store" and the cross-origin headers on every answer, answers OPTIONS
// with 204 and no body, and hands every other request to next.
http::Handler withJSONHeaders(std::vector<std::string> allowedOrigins, http::Handler next);

}  // namespace dsx
