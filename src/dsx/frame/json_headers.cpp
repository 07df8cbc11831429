/*
 * Wraps a handler so that the caching and cross-origin headers are set before it runs, and answers
 * preflight requests itself. The allowed origins are parsed from text once and then owned by the
 * returned handler.
 */
#include "dsx/frame/json_headers.hpp"

#include <algorithm>

#include "core/strings.hpp"

namespace dsx {

std::vector<std::string> parseAllowedOrigins(std::string_view list) {
  std::vector<std::string> origins;
  // Order and duplicates are kept: "a, ,b" gives a and b.
  for (const auto& item : split(list, ',')) {
    if (!isBlank(item)) origins.push_back(trimmed(item));
  }
  return origins;
}

http::Handler withJSONHeaders(std::vector<std::string> allowedOrigins, http::Handler next) {
  return [allowed = std::move(allowedOrigins), next = std::move(next)](http::Request& req,
                                                                       http::Response& res) {
    res.set(http::Field::cache_control, "no-store");
    std::string_view origin = trim(req.header("Origin"));
    if (!origin.empty() && std::ranges::find(allowed, origin) != allowed.end()) {
      // The origin is echoed because browsers reject "*" on credentialed calls; an origin not in
      // the list gets "*" without the credentials header.
      res.set(http::Field::access_control_allow_origin, origin);
      res.set(http::Field::access_control_allow_credentials, "true");
      res.set(http::Field::vary, "Origin");
    } else {
      res.set(http::Field::access_control_allow_origin, "*");
    }
    res.set(http::Field::access_control_allow_headers, "Content-Type, X-QV-User-ID");
    res.set(http::Field::access_control_allow_methods, "GET, POST, PATCH, DELETE, OPTIONS");
    // next does not see OPTIONS, so a preflight needs nothing that next may demand.
    if (req.method() == "OPTIONS") {
      res.result(http::Status::no_content);
      return;
    }
    next(req, res);
  };
}

}  // namespace dsx
