/*
 * Serves the package's fixed answers from compiled-in data: a health JSON, the API document and
 * the landing page. Each body is prepared once and copied into the answers. landingPage puts an
 * address into the page, staticPage keeps the finished page inside a handler, and atriumURLSetting
 * checks the text of such an address.
 */
#include "dsx/frame/frame.hpp"

#include <boost/url.hpp>
#include <cstdlib>

#include "core/embedded.hpp"
#include "core/json.hpp"
#include "core/strings.hpp"
#include "dsx/catalog/build_constants.hpp"
#include "http/json_io.hpp"

namespace dsx {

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
  static const std::string_view document = [] {
    auto raw = embedded("docs/openapi.yaml");
    if (!raw) std::abort();  // the build always embeds it
    return *raw;
  }();
  res.set(http::Field::content_type, "application/yaml; charset=utf-8");
  res.result(http::Status::ok);
  res.body() = std::string(document);
}

// Works in two steps: the build's constants go into one static copy on the first call, the address
// into a fresh copy on each call. The constants come first, so an address that happens to contain
// "@PACKAGE_ID@" is left as it is.
std::string landingPage(std::string_view atriumURL) {
  static const std::string page = [] {
    auto raw = embedded("frame/landing.html");
    if (!raw) std::abort();  // the build always embeds it
    std::string html(*raw);
    replaceAll(html, "@PACKAGE_ID@", build::kPackageID);
    replaceAll(html, "@ATRIUM_SUBDOMAIN@", build::kAtriumSubdomain);
    replaceAll(html, "@FALLBACK_BOX_DOMAIN@", build::kFallbackBoxDomain);
    return html;
  }();
  std::string html = page;
  // A JSON text is a script's string literal, and the encoder escapes "<", so it cannot end the
  // script either.
  replaceAll(html, "\"@ATRIUM_URL@\"", json::encode(json::Value(std::string(atriumURL))));
  return html;
}

http::Handler staticPage(std::string_view atriumURL) {
  // The page is rendered when the handler is made; another address needs another handler.
  return [page = landingPage(atriumURL)](http::Request& req, http::Response& res) {
    if (req.path() != "/") {
      res.result(http::Status::not_found);
      return;
    }
    res.set(http::Field::content_type, "text/html; charset=utf-8");
    res.result(http::Status::ok);
    res.body() = page;
  };
}

Result<std::string> atriumURLSetting(std::string_view value) {
  std::string url = trimmed(value);
  if (url.empty()) return url;
  auto parsed = boost::urls::parse_absolute_uri(url);
  if (!parsed || (parsed->scheme() != "http" && parsed->scheme() != "https") ||
      parsed->host().empty() || parsed->has_query() || parsed->has_fragment())
    return fail("VELA_ATRIUM_URL: " + url +
                " is not an http:// or https:// address without a query");
  // Drops every trailing slash, so a path ending in "//" loses both. This must come after the last
  // use of parsed, which is a view into url.
  while (url.ends_with('/'))
    url.pop_back();
  return url;
}

}  // namespace dsx
