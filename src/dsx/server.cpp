#include "dsx/server.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "core/env.hpp"
#include "core/log.hpp"
#include "core/strings.hpp"
#include "dsx/catalog/build_constants.hpp"
#include "dsx/catalog/descriptor_endpoint.hpp"
#include "dsx/deployments/deployment_endpoint.hpp"
#include "dsx/deployments/deployments_endpoint.hpp"
#include "dsx/deployments/devices.hpp"
#include "dsx/frame/frame.hpp"
#include "dsx/frame/json_headers.hpp"
#include "dsx/memory/requirements_endpoint.hpp"
#include "http/router.hpp"

namespace dsx {

namespace fs = std::filesystem;

namespace {

// Creates dir and its missing parents with mode 0755 (less the umask); an existing directory
// is left as it is.
Status makeDirectories(const std::string& dir) {
  fs::path whole(dir);
  fs::path prefix;
  for (const auto& element : whole) {
    prefix /= element;
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return fail("mkdir " + prefix.string() + ": " + std::strerror(errno));
    }
  }
  std::error_code ec;
  if (!fs::is_directory(whole, ec)) return fail("mkdir " + dir + ": not a directory");
  return {};
}

}  // namespace

Result<std::unique_ptr<Server>> NewServer(std::string_view backendURL, std::string_view dataDir,
                                          Timings timings) {
  std::unique_ptr<Server> s(new Server());
  s->timings_ = timings;

  const EnvLookup env = processEnvironment();
  std::string dir(dataDir);
  if (isBlank(dir)) dir = env("HBX_AGENT_DATA_DIR").value_or("");
  if (isBlank(dir)) dir = build::kDefaultDataDir;
  if (auto st = makeDirectories(dir); !st) {
    return fail(Error::wrap("create DSX data directory: ", st.error()));
  }
  std::string backend =
      isBlank(backendURL) ? std::string(build::kDefaultBackendURL) : std::string(backendURL);
  while (!backend.empty() && backend.back() == '/')
    backend.pop_back();
  s->backendURL_ = backend;
  s->host_ = std::make_unique<HostBridge>(backend, timings);
  s->dataPath_ = (fs::path(dir) / "deployments.json").lexically_normal().string();
  s->allowedOrigins_ = parseAllowedOrigins(env("VELA_DSX_ALLOWED_ORIGINS").value_or(""));
  std::tie(s->stop_, s->closeStop_) = Context::withCancel({});
  s->tasks_ = std::make_unique<TaskGroup>(s->stop_);
  s->canceller_ = std::make_unique<JobCanceller>(s->timings_);
  s->deployments_ = std::make_unique<Deployments>(
      *s->tasks_, PipelineDeps{.state = *s,
                               .artifacts = ArtifactDeps{*s->host_, s->timings_, *s->canceller_},
                               .artifactToken = s->artifactMu_,
                               .dataDir = dir});
  s->registerRoutes();

  std::string apiKey = env("VELA_API_KEY").value_or("");
  if (isBlank(apiKey)) apiKey = kDefaultAPIKey;
  s->records_ = RecordStore(s->dataPath_, std::move(apiKey));
  if (auto st = s->records_.load(); !st) return fail(st.error());
  return s;
}

Server::~Server() = default;

void Server::Close() {
  std::call_once(closeOnce_, [this] { closeStop_(); });
  tasks_->cancelAll();
  for (const auto& id : tasks_->join(SteadyClock::now() + timings_.shutdownGrace)) {
    logLine("background task " + id + " did not end within the shutdown grace");
  }
  std::unique_lock lock(mu_);
  (void)records_.flushLocked();
}

bool Server::updateRecord(const std::string& id, const RecordChange& change) {
  std::unique_lock lock(mu_);
  return records_.updateLocked(id, change);
}

std::optional<DeploymentRecord> Server::copyRecord(const std::string& id) const {
  std::shared_lock lock(mu_);
  auto r = records_.find(id);
  if (!r) return std::nullopt;
  return *r;
}

void Server::withRecordsLocked(const std::function<void(RecordStore&)>& edit) {
  std::unique_lock lock(mu_);
  edit(records_);
}

std::optional<Device> Server::cachedDevice(const std::string& userID,
                                           const std::string& serialNumber) const {
  std::shared_lock lock(mu_);
  auto user = devices_.find(userID);
  if (user == devices_.end()) return std::nullopt;
  for (const auto& d : user->second) {
    if (d.SerialNumber == serialNumber) return d;
  }
  return std::nullopt;
}

// The route table. Each API path is served under "/api/v1" and its "/api" alias.
void Server::registerRoutes() {
  router_ = std::make_shared<http::Router>();
  auto both = [&](std::string_view v1, std::string_view alias, http::Handler h, bool quick) {
    router_->handle(std::string(v1), h, quick);
    router_->handle(std::string(alias), std::move(h), quick);
  };
  both("/api/v1/health", "/api/health", health, true);
  both("/api/v1/descriptor", "/api/catalog", descriptor, true);
  both(
      "/api/v1/devices", "/api/devices",
      [this](http::Request& req, http::Response& res) { listDevices(*this, req, res); }, false);
  both(
      "/api/v1/deployments", "/api/deployments",
      [this](http::Request& req, http::Response& res) { dsx::deployments(*this, req, res); },
      false);
  // Every path below the collection names one deployment; the longer requirements pattern
  // wins over it.
  both(
      "/api/v1/deployments/", "/api/deployments/",
      [this](http::Request& req, http::Response& res) { deployment(*this, req, res); }, false);
  both(
      "/api/v1/deployments/requirements", "/api/deployments/requirements",
      [this](http::Request& req, http::Response& res) { requirements(*this, req, res); }, false);
  router_->handle("/", staticPage, true);
}

http::Handler Server::Handler() {
  return withJSONHeaders(
      allowedOrigins_,
      [router = router_](http::Request& req, http::Response& res) { router->serve(req, res); });
}

bool Server::isQuick(const http::Request& req) const {
  return req.method() == "OPTIONS" || router_->isQuick(req);
}

}  // namespace dsx
