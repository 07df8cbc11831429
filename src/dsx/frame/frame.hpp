// The service frame's own endpoints: the health check, the API's OpenAPI document and the landing
// page.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"

#include "http/message.hpp"

namespace dsx {

// Any method, no identity needed: {"ok":true,"package":...,"protocolVersion":"1.1"}.
void health(http::Request& req, http::Response& res);

// Any method, no identity needed: the OpenAPI document of the API (docs/openapi.yaml, compiled in).
void openAPIDocument(http::Request& req, http::Response& res);

// The landing page with this build's constants filled in. Its button leads to the deployment
// screen of the Atrium of the page's own box domain, or, when atriumURL is set, of the Atrium
// there (the simulator's stand-in screens, say).
std::string landingPage(std::string_view atriumURL);

// "/" answers the landing page; every other path 404 with an empty body.
http::Handler staticPage(std::string_view atriumURL);

// The VELA_ATRIUM_URL setting: empty, or an absolute http:// or https:// URL without a query or
// fragment (a trailing "/" dropped).
Result<std::string> atriumURLSetting(std::string_view value);

}  // namespace dsx
