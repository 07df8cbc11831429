/*
 * Answers the frame's fixed content: the health JSON, the OpenAPI document and the landing page.
 * Each is prepared on first use in a function-local static, whose initialisation C++ runs once
 * even with concurrent callers, and each answer then copies it into its body.
 */
#include "dsx/frame/frame.hpp"

#include <cstdlib>

#include "core/embedded.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "dsx/catalog/build_constants.hpp"
#include "http/json_io.hpp"

namespace dsx {

namespace {}  // namespace

void health(http::Request&, http::Response& res) {
  // The answer never changes: encode it once.
  static const std::string body = [] {
    json::Value v = json::Value::object();
    v["ok"] = true;
    v["package"] = std::string(build::kPackageID);
    v["protocolVersion"] = std::string(build::kProtocolVersion);
    return json::encode(v) + "\n";
  }();
  res.set(http::Field::content_type, "application/json; charset=utf-8");
  res.result(http::Status::ok);
  res.body() = body;
}

void openAPIDocument(http::Request&, http::Response& res) {
  // Keeps only a view, so the embedded bytes must last as long as the program.
  static const std::string_view document = [] {
    auto raw = embedded("docs/openapi.yaml");
    if (!raw) std::abort();  // the build always embeds it
    return *raw;
  }();
  res.set(http::Field::content_type, "application/yaml; charset=utf-8");
  res.result(http::Status::ok);
  res.body() = std::string(document);
}

const std::string& landingPage() {
  static const std::string page = [] {
    auto raw = embedded("frame/landing.html");
    if (!raw) std::abort();  // the build always embeds it
    std::string html(*raw);
    // The markers are replaced in turn over the whole page, so a value containing a later marker
    // would have it replaced too.
    replaceAll(html, "@PACKAGE_ID@", build::kPackageID);
    replaceAll(html, "@ATRIUM_SUBDOMAIN@", build::kAtriumSubdomain);
    replaceAll(html, "@FALLBACK_BOX_DOMAIN@", build::kFallbackBoxDomain);
    return html;
  }();
  // The reference stays valid until the program's statics are destroyed.
  return page;
}

void staticPage(http::Request& req, http::Response& res) {
  // Only the path is compared, so any method on "/" gets the page.
  if (req.path() != "/") {
    res.result(http::Status::not_found);
    return;
  }
  res.set(http::Field::content_type, "text/html; charset=utf-8");
  res.result(http::Status::ok);
  res.body() = landingPage();
}

}  // namespace dsx
