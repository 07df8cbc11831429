// The service frame's own endpoints: the health check, the API's OpenAPI document and the landing
// page.
#pragma once

#include <string>

#include "http/message.hpp"

namespace dsx {

// Any method, no identity needed: {"ok":true,"package":...,"protocolVersion":"1.1"}.
void health(http::Request& req, http::Response& res);

// Any method, no identity needed: the OpenAPI document of the API (docs/openapi.yaml, compiled in).
void openAPIDocument(http::Request& req, http::Response& res);

// "/" answers the landing page; every other path 404 with an empty body.
void staticPage(http::Request& req, http::Response& res);

// The landing page with this build's constants filled in.
const std::string& landingPage();

}  // namespace dsx
