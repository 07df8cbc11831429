/*
 * Answers requests under the screens' prefix by what follows it: API calls go to the service, pod
 * calls to that pod's model endpoint, and the rest is looked up among the embedded files. Both
 * kinds of forwarding share one gateway, built for the configured user; the world is only read, to
 * find a pod's address.
 */
#include "sim/screens.hpp"

#include "sim/screen_files.hpp"

namespace dsx::sim {

namespace {

constexpr int kModelPort = 8005;

std::string_view contentType(std::string_view name) {
  if (name.ends_with(".html")) return "text/html; charset=utf-8";
  if (name.ends_with(".js")) return "text/javascript; charset=utf-8";
  if (name.ends_with(".css")) return "text/css; charset=utf-8";
  if (name.ends_with(".svg")) return "image/svg+xml";
  return "application/octet-stream";
}

void notFound(http::Response& res) {
  res.result(http::Status::not_found);
  res.set(http::Field::content_type, "text/plain; charset=utf-8");
  res.body() = "页面不存在\n";
}

}  // namespace

// gateway_ reads config_.user, so config_ must stay declared before it. Trailing slashes go
// because toService appends a path that begins with one.
Screens::Screens(const World& world, ScreensConfig config)
    : world_(world), config_(std::move(config)), gateway_(config_.user) {
  while (config_.serviceURL.ends_with('/'))
    config_.serviceURL.pop_back();
}

void Screens::serve(http::Request& req, http::Response& res) {
  std::string_view path = req.path();
  path.remove_prefix(std::min(path.size(), kScreensPrefix.size()));
  // From /atrium a relative link such as app.js would resolve to /app.js, outside the prefix.
  if (path.empty()) {
    res.result(http::Status::moved_permanently);
    res.set(http::Field::location, std::string(kScreensPrefix) + "/");
    return;
  }
  if (path.starts_with("/api/")) {
    std::string_view target = req.target();
    // Unlike path, target still carries the query: /atrium/api/x?a=1 is passed on as /api/x?a=1.
    return toService(req, res, target.substr(kScreensPrefix.size()));
  }
  if (path.starts_with("/pods/")) return toModel(req, res, path.substr(6));

  // The screens are one page, whichever of its addresses was asked for.
  std::string_view name = path.substr(1);
  if (name.empty() || name == "setting/model-store") name = "index.html";
  auto file = screens::embedded(name);
  if (!file || name.find('/') != std::string_view::npos) return notFound(res);
  res.result(http::Status::ok);
  res.set(http::Field::content_type, contentType(name));
  res.set(http::Field::cache_control, "no-cache");
  res.body() = std::string(*file);
}

void Screens::toService(http::Request& req, http::Response& res, std::string_view rest) {
  const std::string away = "Vela 3.8 27B 服务暂时无法连接";
  if (config_.serviceURL.empty()) {
    res.result(http::Status::bad_gateway);
    res.set(http::Field::content_type, "application/json; charset=utf-8");
    // The text is not escaped here, so it must stay free of quotes and backslashes.
    res.body() = "{\"error\":\"" + away + "\"}\n";
    return;
  }
  gateway_.forward(req, res, config_.serviceURL + std::string(rest), away);
}

void Screens::toModel(http::Request& req, http::Response& res, std::string_view rest) {
  // rest: "<sn>/v1/..."; only the user's own pods are reached.
  auto slash = rest.find('/');
  if (slash == std::string_view::npos) return notFound(res);
  std::string_view sn = rest.substr(0, slash), endpointPath = rest.substr(slash);
  std::string host;
  // validateScenario keeps serial numbers unique, so at most one pod matches. An IPv6 address
  // needs brackets, or its colons would run into the port.
  for (const auto& pod : world_.devices(config_.user))
    if (pod.SerialNumber == sn)
      host = pod.IP.find(':') == std::string::npos ? pod.IP : "[" + pod.IP + "]";
  if (host.empty()) return notFound(res);
  std::string url = "http://" + host + ":" + std::to_string(kModelPort) + std::string(endpointPath);
  if (!req.rawQuery().empty()) url += "?" + req.rawQuery();
  gateway_.forward(req, res, url, "模型服务暂时无法连接");
}

}  // namespace dsx::sim
