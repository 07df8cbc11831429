// The World: the pods as machines: devices, memory and processes, and what happens to them
// behind the service's back.
#include "sim/world.hpp"

#include <algorithm>

#include "sim/world_answers.hpp"

namespace dsx::sim {

using namespace world_detail;
using S = http::Status;

HostCapabilities World::capabilities() const {
  std::lock_guard lock(mu_);
  return scenario_.Host;
}

// Goes through pods_ directly instead of podLocked, so offline pods are listed too. A user without
// pods gets an empty list, not an error.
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
  // Capped at the total so that the available figure cannot go negative: with a total of 128 and
  // 140 in use, it reports 128 used and 0 available.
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
  // Services is set to an empty map up front because the loop below writes through it, and so that
  // a pod without services still answers with a map.
  HostProcessStatus out{.OllamaPs = (*pod)->Spec.Ollama,
                        .Services = std::map<std::string, HostServiceStatus>{}};
  double now = clock_.now();
  for (const auto& [id, s] : (*pod)->Services) {
    // Uses the same test as the memory sum, so a service still starting is listed while a stopped
    // or failed one is not.
    if (serviceCountsLocked(s, now)) (*out.Services)[id] = HostServiceStatus{s.MemoryUsage};
  }
  return out;
}

HostDone World::stopProcesses(const std::string& user, const std::string& sn,
                              const ProcessStopRequest& req) {
  // A missing list is refused, but an empty one is accepted: it stops nothing and still counts as
  // a change.
  if (!req.PackageIDs) return std::unexpected(badRequest("packageIds is required"));
  std::lock_guard lock(mu_);
  auto found = podLocked(user, sn);
  if (!found) return std::unexpected(found.error());
  Pod& pod = **found;
  double now = clock_.now();
  // Each id is tried against both the processes and the services. Unknown ids are passed over, and
  // a repeated id finds nothing the second time, so its memory is not released twice.
  for (const auto& id : *req.PackageIDs) {
    std::erase_if(pod.Spec.Ollama, [&](const HostOllamaProcess& p) {
      if (p.PkgID != id) return false;
      releaseLocked(pod, p.MemoryUsage, now);
      return true;
    });
    auto it = pod.Services.find(id);
    if (it != pod.Services.end() && !it->second.Stopped) {
      // Must come before Stopped is set, since a stopped service no longer counts and its memory
      // would vanish at once instead of after the delay. A service that has failed is marked
      // stopped but releases nothing.
      if (serviceCountsLocked(it->second, now)) releaseLocked(pod, it->second.MemoryUsage, now);
      it->second.Stopped = true;
    }
  }
  ++changes_;
  return {};
}

// Searches by serial number alone instead of calling podLocked, which would refuse an offline pod
// and ask for its owner. The first pod with that serial is the one changed.
HostDone World::changeService(const std::string& sn, const std::string& serviceID, bool remove) {
  std::lock_guard lock(mu_);
  for (auto& pod : pods_) {
    if (pod.Spec.SerialNumber != sn) continue;
    auto it = pod.Services.find(serviceID);
    if (it == pod.Services.end())
      return std::unexpected(notFound("service " + serviceID + " not found"));
    const double now = clock_.now();
    // Done while the entry still exists and is not yet marked. Stopping a service that is already
    // stopped releases nothing more.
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
    // Only the flag changes: services and deploys on an offline pod go on with the clock, while
    // podLocked turns its callers away. Setting the value it already has counts as a change too.
    pod.Spec.Online = online;
    ++changes_;
    return {};
  }
  return std::unexpected(notFound("device " + sn + " not found"));
}

}  // namespace dsx::sim
