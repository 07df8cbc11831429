// The World: the model service: its deploy, progress, health, removal and resources, and the
// addresses whose model endpoint should answer.
#include "sim/world.hpp"

#include <algorithm>
#include "dsx/hostbridge/device.hpp"
#include "sim/openai.hpp"

#include "sim/world_answers.hpp"

namespace dsx::sim {

using namespace world_detail;
using S = http::Status;

// Records the start-up and returns at once. The caller waits for t.wait and then asks
// deployResult, again and again while it gives nullopt.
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
  // The service being replaced gives its memory back after the delay while the new one counts in
  // full right away. With 60 for each, the pod shows 120 until the release is due.
  if (old != pod.Services.end() && serviceCountsLocked(old->second, now))
    releaseLocked(pod, old->second.MemoryUsage, now);
  // The failure text and timings are copied in at the start; later calls work out the progress
  // from this record and the clock. The fresh generation makes earlier tickets for the same
  // service id count as superseded.
  Service s{.MemoryUsage = uint64_t(scenario_.Timings.ModelServiceMemoryBytes),
            .Deploy = ServiceDeploy{.ServiceID = req.ServiceID,
                                    .Start = now,
                                    .StartedAtUnix = Time::now().unixSeconds(),
                                    .Failure = pod.Spec.DeployFailure,
                                    .Timings = scenario_.Timings},
            .Generation = ++deploys_};
  // Filled in before s is moved into the map, as it reads the generation and the duration from it.
  Ticket t{.serial = sn,
           .serviceID = req.ServiceID,
           .generation = s.Generation,
           .wait = clock_.real(s.Deploy->duration())};
  // Overwrites the whole entry, so Stopped and Ended are false again and advanceLocked will count
  // the end of this start-up.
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
  // A deleted service is not found, a redeployed one has a newer generation, and a replaced world
  // has numbered its services anew, so each of these ends the call as a conflict, as does a stop.
  if (it == (*pod)->Services.end() || it->second.Generation != t.generation || it->second.Stopped) {
    return std::unexpected(
        HostError{S::conflict, "deployment of " + t.serviceID + " was superseded"});
  }
  // Present whenever the generation matches, because a deploy number is only given together with a
  // deploy record.
  const auto& d = *it->second.Deploy;
  double now = clock_.now();
  if (!d.finished(now)) {
    // The simulated time left, turned into real time: with Start at 100, a duration of 30 and now
    // at 112, 18 simulated seconds remain.
    t.wait = clock_.real(d.Start + d.duration() - now);
    return std::nullopt;
  }
  // Asked only after the end has been reached, so a start-up bound to fail looks like any other
  // until then.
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
  // Stopped is not looked at, so the record of a stopped service still answers. A service without
  // a deploy record has no progress to show.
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
  // A refused connection is a normal answer with Error filled in, not a HostError; that is kept
  // for a pod which is unknown or offline. A running service asked on another port is refused as
  // well.
  if (!running || req.Port != kModelServicePort) {
    return HealthResponse{.Error = "dial tcp " + (*pod)->Spec.IP + ":" + std::to_string(req.Port) +
                                   ": connect: connection refused"};
  }
  // The server is reached here, so the answer carries a status code, but it is not marked healthy.
  if (req.Path != "/v1/models" && req.Path != "/v1/models/")
    return HealthResponse{.StatusCode = 404, .Body = "{\"detail\":\"Not Found\"}"};
  return HealthResponse{
      .Healthy = true, .StatusCode = 200, .Body = json::encode(json::toJSON(servedModels()))};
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
  // Reads the entry, so it has to come before the erase. A stopped or failed service has nothing
  // left to release.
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
  // The service id only has to exist; the figure is the sum of the pod's whole store. With files
  // of 3 and 5 bytes, each service on the pod reports 8.
  int64_t bytes = 0;
  for (const auto& [key, f] : (*pod)->Spec.Store.Files)
    bytes += f.Size;
  return HostServiceResourceUsage{
      .DiskUsageBytes = bytes, .ReclaimableBytes = bytes, .Estimated = true};
}

std::vector<std::string> World::runningEndpoints() const {
  std::lock_guard lock(mu_);
  double now = clock_.now();
  std::vector<std::string> ips;
  for (const auto& pod : pods_) {
    for (const auto& [id, s] : pod.Services) {
      if (!s.Stopped && s.Deploy && s.Deploy->running(now) && pod.Spec.Online) {
        ips.push_back(pod.Spec.IP);
        // One running service is enough, so a pod adds its address once however many it runs.
        break;
      }
    }
  }
  return ips;
}

// Rewrites the deploy record of a running service as one that fails now; health, progress and
// memory use then follow from that record without further steps. Pods are matched by address
// alone, whoever owns them and whether or not they are online.
void World::endpointFailed(const std::string& ip, const std::string& why) {
  std::lock_guard lock(mu_);
  const double now = clock_.now();
  for (auto& pod : pods_) {
    if (pod.Spec.IP != ip) continue;
    for (auto& [id, s] : pod.Services) {
      if (s.Stopped || !s.Deploy || !s.Deploy->running(now)) continue;
      s.Deploy->Failure = why;
      // Measured from the start in simulated time: with Start at 100 and now at 145, the failure
      // falls 45 seconds in, at this moment. FinishedAtUnix below is real time instead.
      s.Deploy->FailsAfter = now - s.Deploy->Start;
      s.Deploy->FinishedAtUnix = Time::now().unixSeconds();
      // Counted here because Ended is usually set already for a running service, and advanceLocked
      // would then not notice the failure.
      ++changes_;
    }
  }
}

}  // namespace dsx::sim
