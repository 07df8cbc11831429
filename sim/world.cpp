#include "sim/world.hpp"

#include <algorithm>

#include "core/random_id.hpp"
#include "core/strings.hpp"
#include "core/time.hpp"
#include "dsx/hostbridge/device.hpp"
#include "sim/openai.hpp"

namespace dsx::sim {

namespace {

using S = http::Status;

HostError notFound(std::string text) {
  return {S::not_found, std::move(text)};
}
HostError badRequest(std::string text) {
  return {S::bad_request, std::move(text)};
}

std::string storeKey(std::string_view role, std::string_view name) {
  return std::string(role) + "/" + std::string(name);
}

bool digestMatches(const std::string& stored, const std::string& wanted) {
  return stored.empty() || equalFoldASCII(stored, wanted);
}

std::string newJobID() {
  auto id = randomID();
  return id ? *id : std::to_string(Time::now().unixSeconds());
}

}  // namespace

World::World(Scenario scenario, Drive drive, const Clock& clock)
    : clock_(clock), drive_(std::move(drive)) {
  replace(std::move(scenario));
}

void World::replace(Scenario scenario) {
  std::lock_guard lock(mu_);
  const double now = clock_.now();
  pods_.clear();
  for (const auto& user : scenario.Users) {
    for (const auto& spec : user.Pods) {
      Pod pod{.User = user.ID, .Spec = spec};
      for (const auto& [id, s] : spec.Services)
        pod.Services[id] = serviceFromLocked(id, s, scenario.Timings, now);
      pod.Spec.Services.clear();  // live in Services from now on
      pods_.push_back(std::move(pod));
    }
  }
  scenario_ = std::move(scenario);
  downloads_.clear();
  imageLoads_.clear();
  ++replaced_;
  ++changes_;
}

World::Service World::serviceFromLocked(const std::string& id, const ScenarioService& s,
                                        const ScenarioTimings& timings, double now) {
  Service out{.MemoryUsage = s.MemoryUsage, .Stopped = s.Stopped};
  if (!s.Deploy) return out;
  ServiceDeploy d{.ServiceID = id,
                  .StartedAtUnix = s.Deploy->StartedAt,
                  .FinishedAtUnix = s.Deploy->FinishedAt,
                  .Failure = s.Deploy->Failure,
                  .Timings = timings};
  d.Start = now - d.duration() - 1;  // its start-up ended a simulated second ago
  out.Deploy = std::move(d);
  out.Generation = ++deploys_;
  out.Ended = true;
  return out;
}

World::Snapshot World::snapshot() {
  std::lock_guard lock(mu_);
  const double now = clock_.now();
  advanceLocked(now);
  Snapshot out{.world = Scenario{.Host = scenario_.Host, .Timings = scenario_.Timings},
               .changes = changes_};
  for (const auto& user : scenario_.Users) {
    ScenarioUser kept{.ID = user.ID};
    for (const auto& pod : pods_) {
      if (pod.User != user.ID) continue;
      ScenarioPod spec = pod.Spec;
      for (const auto& [id, s] : pod.Services) {
        const bool ended = !s.Deploy || s.Deploy->finished(now);
        if (!ended && !s.Stopped) continue;  // still starting up
        ScenarioService service{.MemoryUsage = s.MemoryUsage, .Stopped = s.Stopped};
        // A service stopped while it started keeps no deploy record: it never ended.
        if (s.Deploy && ended) {
          auto status = s.Deploy->status(now, clock_.speed());
          service.Deploy = ScenarioDeploy{.StartedAt = status.StartedAt,
                                          .FinishedAt = status.FinishedAt,
                                          .Failure = s.Deploy->Failure};
        }
        spec.Services[id] = std::move(service);
      }
      kept.Pods.push_back(std::move(spec));
    }
    out.world.Users.push_back(std::move(kept));
  }
  return out;
}

uint64_t World::changes() const {
  std::lock_guard lock(mu_);
  return changes_;
}

// ---- bookkeeping -----------------------------------------------------------------------------

HostAnswer<World::Pod*> World::podLocked(const std::string& user, const std::string& sn) {
  for (auto& pod : pods_) {
    if (pod.User == user && pod.Spec.SerialNumber == sn) {
      if (!pod.Spec.Online)
        return std::unexpected(HostError{S::service_unavailable, "device " + sn + " is offline"});
      return &pod;
    }
  }
  return std::unexpected(notFound("device " + sn + " not found"));
}

HostAnswer<const World::Pod*> World::podLocked(const std::string& user,
                                               const std::string& sn) const {
  auto pod = const_cast<World*>(this)->podLocked(user, sn);
  if (!pod) return std::unexpected(pod.error());
  return *pod;
}

bool World::serviceCountsLocked(const Service& s, double now) const {
  if (s.Stopped) return false;
  return !s.Deploy || !s.Deploy->failed() || !s.Deploy->finished(now);
}

uint64_t World::usedMemoryLocked(const Pod& pod, double now) const {
  uint64_t used = uint64_t(pod.Spec.SystemMemoryBytes);
  for (const auto& p : pod.Spec.Ollama)
    used += p.MemoryUsage;
  for (const auto& [id, s] : pod.Services) {
    if (serviceCountsLocked(s, now)) used += s.MemoryUsage;
  }
  for (const auto& r : pod.Releases) {
    if (r.At > now) used += r.Bytes;
  }
  return used;
}

void World::releaseLocked(Pod& pod, uint64_t bytes, double now) {
  if (bytes > 0) pod.Releases.push_back({bytes, now + scenario_.Timings.MemoryReleaseSeconds});
}

void World::advance() {
  std::lock_guard lock(mu_);
  advanceLocked(clock_.now());
}

void World::advanceLocked(double now) {
  for (auto& [id, job] : downloads_)
    job->advance(now);
  for (auto& [id, job] : imageLoads_) {
    if (!job->succeeded(now)) continue;
    auto pod = podLocked(job->user(), job->serial());
    if (!pod) continue;
    auto& images = (*pod)->Spec.Images;
    for (const auto& key : job->keys()) {
      if (std::find(images.begin(), images.end(), key) != images.end()) continue;
      images.push_back(key);
      ++changes_;
    }
  }
  for (auto& pod : pods_) {
    std::erase_if(pod.Releases, [now](const Release& r) { return r.At <= now; });
    for (auto& [id, s] : pod.Services) {
      if (s.Deploy && !s.Ended && s.Deploy->finished(now)) {
        s.Ended = true;
        ++changes_;
      }
    }
  }
}

std::vector<std::string> World::runningEndpoints() const {
  std::lock_guard lock(mu_);
  double now = clock_.now();
  std::vector<std::string> ips;
  for (const auto& pod : pods_) {
    for (const auto& [id, s] : pod.Services) {
      if (!s.Stopped && s.Deploy && s.Deploy->running(now) && pod.Spec.Online) {
        ips.push_back(pod.Spec.IP);
        break;
      }
    }
  }
  return ips;
}

json::Value World::state() const {
  std::lock_guard lock(mu_);
  double now = clock_.now();
  json::Value out = json::Value::object();
  out["speed"] = clock_.speed();
  out["drive"] = drive_.root();
  out["host"] = json::toJSON(scenario_.Host);
  out["timings"] = json::toJSON(scenario_.Timings);
  json::Value users = json::Value::array();
  for (const auto& user : scenario_.Users) {
    json::Value pods = json::Value::array();
    for (const auto& pod : pods_) {
      if (pod.User != user.ID) continue;
      json::Value p = json::toJSON(pod.Spec);
      json::Value services = json::Value::object();
      bool running = false;
      for (const auto& [id, s] : pod.Services) {
        json::Value v = json::Value::object();
        v["memoryUsage"] = s.MemoryUsage;
        std::string state = "running";
        if (s.Stopped) {
          state = "stopped";
        } else if (s.Deploy && !s.Deploy->finished(now)) {
          state = "deploying";
        } else if (s.Deploy && s.Deploy->failed()) {
          state = "failed";
        }
        running = running || (state == "running" && s.Deploy);
        v["state"] = state;
        if (s.Deploy) v["deploy"] = json::toJSON(s.Deploy->status(now, clock_.speed()));
        services[id] = std::move(v);
      }
      p["services"] = std::move(services);
      uint64_t used = usedMemoryLocked(pod, now);
      p["memoryUsedBytes"] = used;
      p["modelEndpoint"] =
          running && pod.Spec.Online
              ? "http://" + pod.Spec.IP + ":" + std::to_string(kModelServicePort) + "/v1"
              : "";
      pods.push_back(std::move(p));
    }
    users.push_back({{"id", user.ID}, {"pods", std::move(pods)}});
  }
  out["users"] = std::move(users);
  json::Value downloads = json::Value::array();
  for (const auto& [id, job] : downloads_) {
    json::Value v = json::toJSON(job->view(now, clock_.speed()));
    v["user"] = job->user();
    downloads.push_back(std::move(v));
  }
  out["downloadJobs"] = std::move(downloads);
  json::Value loads = json::Value::array();
  for (const auto& [id, job] : imageLoads_) {
    json::Value v = json::toJSON(job->view(now, clock_.speed()));
    v["user"] = job->user();
    v["serialNumber"] = job->serial();
    loads.push_back(std::move(v));
  }
  out["imageLoads"] = std::move(loads);
  return out;
}

// ---- capabilities, devices, memory, processes -------------------------------------------------

HostCapabilities World::capabilities() const {
  std::lock_guard lock(mu_);
  return scenario_.Host;
}

std::vector<HostDevice> World::devices(const std::string& user) const {
  std::lock_guard lock(mu_);
  std::vector<HostDevice> out;
  for (const auto& pod : pods_) {
    if (pod.User != user) continue;
    const auto& s = pod.Spec;
    out.push_back(HostDevice{.SerialNumber = s.SerialNumber,
                             .Name = s.Name,
                             .Model = s.Model,
                             .IP = s.IP,
                             .AgentPort = s.AgentPort,
                             .Online = s.Online,
                             .LastError = s.LastError});
  }
  return out;
}

HostAnswer<HostDeviceResources> World::resources(const std::string& user,
                                                 const std::string& sn) const {
  std::lock_guard lock(mu_);
  auto pod = podLocked(user, sn);
  if (!pod) return std::unexpected(pod.error());
  int64_t total = (*pod)->Spec.MemoryTotalBytes;
  int64_t used = std::min<int64_t>(int64_t(usedMemoryLocked(**pod, clock_.now())), total);
  // Unified memory: the graphics figures are the same memory.
  return HostDeviceResources{.MemoryTotalBytes = total,
                             .MemoryUsedBytes = used,
                             .MemoryAvailableBytes = total - used,
                             .VRAMTotalBytes = total,
                             .VRAMUsedBytes = used,
                             .VRAMAvailableBytes = total - used,
                             .CapturedAt = Time::now().unixSeconds()};
}

HostAnswer<HostProcessStatus> World::processStatus(const std::string& user,
                                                   const std::string& sn) const {
  std::lock_guard lock(mu_);
  auto pod = podLocked(user, sn);
  if (!pod) return std::unexpected(pod.error());
  HostProcessStatus out{.OllamaPs = (*pod)->Spec.Ollama,
                        .Services = std::map<std::string, HostServiceStatus>{}};
  double now = clock_.now();
  for (const auto& [id, s] : (*pod)->Services) {
    if (serviceCountsLocked(s, now)) (*out.Services)[id] = HostServiceStatus{s.MemoryUsage};
  }
  return out;
}

HostDone World::stopProcesses(const std::string& user, const std::string& sn,
                              const ProcessStopRequest& req) {
  if (!req.PackageIDs) return std::unexpected(badRequest("packageIds is required"));
  std::lock_guard lock(mu_);
  auto found = podLocked(user, sn);
  if (!found) return std::unexpected(found.error());
  Pod& pod = **found;
  double now = clock_.now();
  for (const auto& id : *req.PackageIDs) {
    std::erase_if(pod.Spec.Ollama, [&](const HostOllamaProcess& p) {
      if (p.PkgID != id) return false;
      releaseLocked(pod, p.MemoryUsage, now);
      return true;
    });
    auto it = pod.Services.find(id);
    if (it != pod.Services.end() && !it->second.Stopped) {
      if (serviceCountsLocked(it->second, now)) releaseLocked(pod, it->second.MemoryUsage, now);
      it->second.Stopped = true;
    }
  }
  ++changes_;
  return {};
}

// ---- model store -----------------------------------------------------------------------------

HostAnswer<ArtifactStatus> World::artifactStatus(const std::string& user, const std::string& sn,
                                                 const ArtifactStatusRequest& req) const {
  std::lock_guard lock(mu_);
  auto pod = podLocked(user, sn);
  if (!pod) return std::unexpected(pod.error());
  const auto& store = (*pod)->Spec.Store;
  ArtifactStatus out{.Root = store.Root};
  if (req.Artifacts) {
    for (const auto& [role, files] : *req.Artifacts) {
      for (const auto& f : files) {
        std::string key = storeKey(role, f.Name);
        auto it = store.Files.find(key);
        bool present = it != store.Files.end();
        if (present && req.VerifySHA256) {
          present = it->second.Size == f.Size && digestMatches(it->second.SHA256, f.SHA256);
        }
        out.Artifacts[key] = present;
        if (!present) out.Missing.push_back(key);
      }
    }
  }
  out.Ready = out.Missing.empty();
  return out;
}

HostDone World::checkPod(const std::string& user, const std::string& sn) const {
  std::lock_guard lock(mu_);
  auto pod = podLocked(user, sn);
  if (!pod) return std::unexpected(pod.error());
  return {};
}

HostAnswer<UploadResult> World::recordUpload(const std::string& user, const std::string& sn,
                                             const std::string& role, const std::string& name,
                                             int64_t declaredSize, int64_t receivedSize,
                                             const std::string& sha256) {
  if (!isBareName(role) || !isBareName(name))
    return std::unexpected(badRequest("role and name must be bare names"));
  std::lock_guard lock(mu_);
  auto pod = podLocked(user, sn);
  if (!pod) return std::unexpected(pod.error());
  auto& files = (*pod)->Spec.Store.Files;
  std::string key = storeKey(role, name);
  auto it = files.find(key);
  bool reused = it != files.end() && it->second.Size == declaredSize &&
                receivedSize == declaredSize && digestMatches(it->second.SHA256, sha256);
  // The pod keeps what arrived, as a real store would keep a short write; the digest check of
  // the next status request then lists it as missing.
  files[key] = StoreFile{.Size = receivedSize, .SHA256 = toLower(trimmed(sha256))};
  ++changes_;
  if (receivedSize != declaredSize) {
    return std::unexpected(badRequest("uploaded file " + key + " has " +
                                      std::to_string(receivedSize) + " bytes, declared size is " +
                                      std::to_string(declaredSize)));
  }
  return UploadResult{.Reused = reused};
}

// ---- runtime image ---------------------------------------------------------------------------

HostAnswer<ImageLoadResponse> World::startImageLoad(const std::string& user, const std::string& sn,
                                                    const ImageLoadRequest& req) {
  std::lock_guard lock(mu_);
  auto found = podLocked(user, sn);
  if (!found) return std::unexpected(found.error());
  Pod& pod = **found;
  std::vector<std::string> keys;
  for (const auto& k : {trimmed(req.Image), trimmed(req.ImageID)}) {
    if (!k.empty()) keys.push_back(k);
  }
  if (keys.empty()) keys.push_back(req.Name);
  for (const auto& k : keys) {
    if (std::find(pod.Spec.Images.begin(), pod.Spec.Images.end(), k) != pod.Spec.Images.end())
      return reusedImage(req.Name, req.Size);
  }
  auto path = drive_.filePath(req.StoragePath, "runtime-image", req.Name);
  if (!path) return std::unexpected(badRequest(path.error().text()));
  auto size = Drive::fileSize(*path);
  if (!size) return std::unexpected(notFound("image archive is missing on network drive"));
  if (*size != req.Size) {
    return std::unexpected(badRequest("image archive " + req.Name +
                                      " has an invalid size: " + std::to_string(*size) +
                                      " bytes, expected " + std::to_string(req.Size)));
  }
  double now = clock_.now();
  auto job = std::make_unique<ImageLoadJob>(newJobID(), user, sn, req.Name, req.Size,
                                            std::move(keys), now, scenario_.Timings);
  auto view = job->view(now, clock_.speed());
  imageLoads_[job->id()] = std::move(job);
  return view;
}

HostAnswer<ImageLoadResponse> World::imageLoad(const std::string& user, const std::string& sn,
                                               const std::string& job) const {
  std::lock_guard lock(mu_);
  auto it = imageLoads_.find(job);
  if (it == imageLoads_.end() || it->second->user() != user || it->second->serial() != sn)
    return std::unexpected(notFound("image load job " + job + " not found"));
  return it->second->view(clock_.now(), clock_.speed());
}

HostAnswer<ImageLoadResponse> World::cancelImageLoad(const std::string& user, const std::string& sn,
                                                     const std::string& job) {
  std::lock_guard lock(mu_);
  auto it = imageLoads_.find(job);
  if (it == imageLoads_.end() || it->second->user() != user || it->second->serial() != sn)
    return std::unexpected(notFound("image load job " + job + " not found"));
  it->second->cancel(clock_.now());
  return it->second->view(clock_.now(), clock_.speed());
}

// ---- cache restore ---------------------------------------------------------------------------

HostAnswer<std::variant<CacheRestoreResponse, Ticket>> World::startCacheRestore(
    const std::string& user, const std::string& sn, const CacheRestoreRequest& req) {
  std::lock_guard lock(mu_);
  if (!scenario_.Host.has("cacheRestore"))
    return std::unexpected(badRequest("cache restore is not supported by this host"));
  auto pod = podLocked(user, sn);
  if (!pod) return std::unexpected(pod.error());
  if (isBlank(req.Fingerprint)) return std::unexpected(badRequest("fingerprint is required"));
  if ((*pod)->Spec.CacheFingerprint == req.Fingerprint)
    return CacheRestoreResponse{.Name = req.Name, .Size = req.Size, .Reused = true};
  auto path = drive_.filePath(req.StoragePath, "runtime-cache", req.Name);
  if (!path) return std::unexpected(badRequest(path.error().text()));
  auto size = Drive::fileSize(*path);
  if (!size) return std::unexpected(notFound("cache archive is missing on network drive"));
  if (*size != req.Size) {
    return std::unexpected(badRequest("cache archive " + req.Name +
                                      " has an invalid size: " + std::to_string(*size) +
                                      " bytes, expected " + std::to_string(req.Size)));
  }
  return Ticket{.serial = sn,
                .generation = replaced_,
                .wait = clock_.real(scenario_.Timings.CacheRestoreSeconds)};
}

HostAnswer<CacheRestoreResponse> World::finishCacheRestore(const std::string& user, const Ticket& t,
                                                           const CacheRestoreRequest& req) {
  std::lock_guard lock(mu_);
  if (t.generation != replaced_)
    return std::unexpected(HostError{S::conflict, "cache restore was superseded"});
  auto pod = podLocked(user, t.serial);
  if (!pod) return std::unexpected(pod.error());
  (*pod)->Spec.CacheFingerprint = req.Fingerprint;
  ++changes_;
  return CacheRestoreResponse{.Name = req.Name, .Size = req.Size, .Restored = true};
}

// ---- model service ---------------------------------------------------------------------------

HostAnswer<Ticket> World::startDeploy(const std::string& user, const std::string& sn,
                                      const DeployServiceRequest& req) {
  if (isBlank(req.ServiceID)) return std::unexpected(badRequest("serviceId is required"));
  if (isBlank(req.Compose)) return std::unexpected(badRequest("compose is required"));
  std::lock_guard lock(mu_);
  auto found = podLocked(user, sn);
  if (!found) return std::unexpected(found.error());
  Pod& pod = **found;
  double now = clock_.now();
  auto old = pod.Services.find(req.ServiceID);
  if (old != pod.Services.end() && serviceCountsLocked(old->second, now))
    releaseLocked(pod, old->second.MemoryUsage, now);
  Service s{.MemoryUsage = uint64_t(scenario_.Timings.ModelServiceMemoryBytes),
            .Deploy = ServiceDeploy{.ServiceID = req.ServiceID,
                                    .Start = now,
                                    .StartedAtUnix = Time::now().unixSeconds(),
                                    .Failure = pod.Spec.DeployFailure,
                                    .Timings = scenario_.Timings},
            .Generation = ++deploys_};
  Ticket t{.serial = sn,
           .serviceID = req.ServiceID,
           .generation = s.Generation,
           .wait = clock_.real(s.Deploy->duration())};
  pod.Services[req.ServiceID] = std::move(s);
  ++changes_;
  return t;
}

HostAnswer<std::optional<HostServiceDeployStatus>> World::deployResult(const std::string& user,
                                                                       Ticket& t) const {
  std::lock_guard lock(mu_);
  auto pod = podLocked(user, t.serial);
  if (!pod) return std::unexpected(pod.error());
  auto it = (*pod)->Services.find(t.serviceID);
  if (it == (*pod)->Services.end() || it->second.Generation != t.generation || it->second.Stopped) {
    return std::unexpected(
        HostError{S::conflict, "deployment of " + t.serviceID + " was superseded"});
  }
  const auto& d = *it->second.Deploy;
  double now = clock_.now();
  if (!d.finished(now)) {
    t.wait = clock_.real(d.Start + d.duration() - now);
    return std::nullopt;
  }
  if (d.failed())
    return std::unexpected(
        HostError{S::internal_server_error, "external service start failed: " + d.Failure});
  return d.status(now, clock_.speed());
}

HostAnswer<HostServiceDeployStatus> World::deployProgress(const std::string& user,
                                                          const std::string& sn,
                                                          const std::string& serviceID) const {
  std::lock_guard lock(mu_);
  auto pod = podLocked(user, sn);
  if (!pod) return std::unexpected(pod.error());
  auto it = (*pod)->Services.find(serviceID);
  if (it == (*pod)->Services.end() || !it->second.Deploy)
    return std::unexpected(notFound("no deployment progress for service " + serviceID));
  return it->second.Deploy->status(clock_.now(), clock_.speed());
}

HostAnswer<HealthResponse> World::health(const std::string& user, const std::string& sn,
                                         const HealthRequest& req) const {
  std::lock_guard lock(mu_);
  auto pod = podLocked(user, sn);
  if (!pod) return std::unexpected(pod.error());
  double now = clock_.now();
  bool running = std::any_of((*pod)->Services.begin(), (*pod)->Services.end(), [&](auto& e) {
    return !e.second.Stopped && e.second.Deploy && e.second.Deploy->running(now);
  });
  if (!running || req.Port != kModelServicePort) {
    return HealthResponse{.Error = "dial tcp " + (*pod)->Spec.IP + ":" + std::to_string(req.Port) +
                                   ": connect: connection refused"};
  }
  if (req.Path != "/v1/models" && req.Path != "/v1/models/")
    return HealthResponse{.StatusCode = 404, .Body = "{\"detail\":\"Not Found\"}"};
  return HealthResponse{
      .Healthy = true, .StatusCode = 200, .Body = json::encode(json::toJSON(servedModels()))};
}

HostDone World::changeService(const std::string& sn, const std::string& serviceID, bool remove) {
  std::lock_guard lock(mu_);
  for (auto& pod : pods_) {
    if (pod.Spec.SerialNumber != sn) continue;
    auto it = pod.Services.find(serviceID);
    if (it == pod.Services.end())
      return std::unexpected(notFound("service " + serviceID + " not found"));
    const double now = clock_.now();
    if (serviceCountsLocked(it->second, now)) releaseLocked(pod, it->second.MemoryUsage, now);
    if (remove) {
      pod.Services.erase(it);
    } else {
      it->second.Stopped = true;
    }
    ++changes_;
    return {};
  }
  return std::unexpected(notFound("device " + sn + " not found"));
}

HostDone World::setOnline(const std::string& sn, bool online) {
  std::lock_guard lock(mu_);
  for (auto& pod : pods_) {
    if (pod.Spec.SerialNumber != sn) continue;
    pod.Spec.Online = online;
    ++changes_;
    return {};
  }
  return std::unexpected(notFound("device " + sn + " not found"));
}

HostDone World::deleteService(const std::string& user, const std::string& sn,
                              const std::string& serviceID) {
  std::lock_guard lock(mu_);
  auto found = podLocked(user, sn);
  if (!found) return std::unexpected(found.error());
  Pod& pod = **found;
  auto it = pod.Services.find(serviceID);
  // The platform's own answer for a service whose directory is gone.
  if (it == pod.Services.end())
    return std::unexpected(HostError{S::bad_request, "service directory not found", "err"});
  double now = clock_.now();
  if (serviceCountsLocked(it->second, now)) releaseLocked(pod, it->second.MemoryUsage, now);
  pod.Services.erase(it);
  ++changes_;
  return {};
}

HostAnswer<HostServiceResourceUsage> World::serviceResources(const std::string& user,
                                                             const std::string& sn,
                                                             const std::string& serviceID) const {
  std::lock_guard lock(mu_);
  auto pod = podLocked(user, sn);
  if (!pod) return std::unexpected(pod.error());
  if (!(*pod)->Services.contains(serviceID))
    return std::unexpected(notFound("service " + serviceID + " not found"));
  int64_t bytes = 0;
  for (const auto& [key, f] : (*pod)->Spec.Store.Files)
    bytes += f.Size;
  return HostServiceResourceUsage{
      .DiskUsageBytes = bytes, .ReclaimableBytes = bytes, .Estimated = true};
}

// ---- network-drive downloads -----------------------------------------------------------------

HostAnswer<ArtifactPrepareResponse> World::startDownload(const std::string& user,
                                                         const ArtifactPrepareRequest& req) {
  std::lock_guard lock(mu_);
  if (scenario_.Host.ArtifactDownloader.empty() || !scenario_.Host.has("artifactDownload"))
    return std::unexpected(badRequest("artifact download is not supported by this host"));
  if (isBlank(req.Namespace)) return std::unexpected(badRequest("namespace is required"));
  if (!req.Artifacts || req.Artifacts->empty())
    return std::unexpected(badRequest("artifacts are required"));
  std::vector<DownloadFile> files;
  for (const auto& [role, list] : *req.Artifacts) {
    for (const auto& f : list) {
      auto path = drive_.filePath(req.StoragePath, role, f.Name);
      if (!path) return std::unexpected(badRequest(path.error().text()));
      if (f.Size < 0) return std::unexpected(badRequest("size of " + f.Name + " is negative"));
      files.push_back(DownloadFile{.Role = role,
                                   .Name = f.Name,
                                   .Path = *path,
                                   .Size = f.Size,
                                   .Present = Drive::fileSize(*path) == f.Size});
    }
  }
  double now = clock_.now();
  auto job = std::make_unique<DownloadJob>(newJobID(), user, "/" + req.StoragePath,
                                           std::move(files), now, scenario_.Timings);
  job->advance(now);
  auto view = job->view(now, clock_.speed());
  downloads_[job->id()] = std::move(job);
  return view;
}

HostAnswer<ArtifactPrepareResponse> World::download(const std::string& user,
                                                    const std::string& job) const {
  std::lock_guard lock(mu_);
  auto it = downloads_.find(job);
  if (it == downloads_.end() || it->second->user() != user)
    return std::unexpected(notFound("artifact preparation job " + job + " not found"));
  return it->second->view(clock_.now(), clock_.speed());
}

HostAnswer<ArtifactPrepareResponse> World::cancelDownload(const std::string& user,
                                                          const std::string& job) {
  std::lock_guard lock(mu_);
  auto it = downloads_.find(job);
  if (it == downloads_.end() || it->second->user() != user)
    return std::unexpected(notFound("artifact preparation job " + job + " not found"));
  double now = clock_.now();
  it->second->advance(now);
  it->second->cancel(now);
  return it->second->view(now, clock_.speed());
}

}  // namespace dsx::sim
