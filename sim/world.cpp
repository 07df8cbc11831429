/*
 * Holds the simulated users, pods and jobs under one mutex and turns them into a scenario for
 * saving or JSON for viewing. Loading splits a scenario in two: pods_ takes the live pods and
 * services, while scenario_ keeps the host, the timings and the user list that snapshot and state
 * walk. Progress is worked out from the clock when asked, and advanceLocked writes down what has
 * come due, so snapshot runs it first. Methods whose names end in Locked expect mu_ to be held
 * already and must not lock it again.
 */
#include "sim/world.hpp"

#include <algorithm>

#include "dsx/hostbridge/device.hpp"
#include "sim/world_answers.hpp"

namespace dsx::sim {

using namespace world_detail;
using S = http::Status;

World::World(Scenario scenario, Drive drive, const Clock& clock)
    : clock_(clock), drive_(std::move(drive)) {
  // Loading goes through replace, so a new world starts with one replace and one change already
  // counted.
  replace(std::move(scenario));
}

void World::replace(Scenario scenario) {
  std::lock_guard lock(mu_);
  const double now = clock_.now();
  pods_.clear();
  for (const auto& user : scenario.Users) {
    for (const auto& spec : user.Pods) {
      Pod pod{.User = user.ID, .Spec = spec};
      // The new scenario's timings are passed along because scenario_ still holds the old ones
      // until the loop is done.
      for (const auto& [id, s] : spec.Services)
        pod.Services[id] = serviceFromLocked(id, s, scenario.Timings, now);
      pod.Spec.Services.clear();  // live in Services from now on
      pods_.push_back(std::move(pod));
    }
  }
  // Moved last, since the loops above read from it. The pods inside scenario_.Users are only the
  // starting state from here on; pods_ is the one kept current.
  scenario_ = std::move(scenario);
  downloads_.clear();
  imageLoads_.clear();
  // Outdates the tickets of cache restores in flight. deploys_ is deliberately not reset here: if
  // numbering began again, an old deploy ticket could match a reloaded service with the same id.
  ++replaced_;
  ++changes_;
}

World::Service World::serviceFromLocked(const std::string& id, const ScenarioService& s,
                                        const ScenarioTimings& timings, double now) {
  Service out{.MemoryUsage = s.MemoryUsage, .Stopped = s.Stopped};
  // Without a deploy record the generation stays 0, which no deploy ticket carries because
  // numbering starts at 1.
  if (!s.Deploy) return out;
  ServiceDeploy d{.ServiceID = id,
                  .StartedAtUnix = s.Deploy->StartedAt,
                  .FinishedAtUnix = s.Deploy->FinishedAt,
                  .Failure = s.Deploy->Failure,
                  .Timings = timings};
  // With now at 100 and a duration of 30, Start is 69 and the start-up ended at 99, so it reads as
  // finished from the first look. The failure and timings are filled in before duration() is
  // asked.
  d.Start = now - d.duration() - 1;  // its start-up ended a simulated second ago
  out.Deploy = std::move(d);
  out.Generation = ++deploys_;
  // Already marked as ended, so advanceLocked does not count a change for a start-up that was over
  // before the load.
  out.Ended = true;
  return out;
}

World::Snapshot World::snapshot() {
  std::lock_guard lock(mu_);
  const double now = clock_.now();
  // Deploys and image loads that are due by now are counted first, so changes_ matches the
  // contents copied below. The same now is used for both.
  advanceLocked(now);
  Snapshot out{.world = Scenario{.Host = scenario_.Host, .Timings = scenario_.Timings},
               .changes = changes_};
  for (const auto& user : scenario_.Users) {
    ScenarioUser kept{.ID = user.ID};
    for (const auto& pod : pods_) {
      if (pod.User != user.ID) continue;
      // The copy comes without services, as replace emptied them in Spec; the loop below fills
      // them in from the live map.
      ScenarioPod spec = pod.Spec;
      for (const auto& [id, s] : pod.Services) {
        // A service without a deploy record counts as ended, so it is kept whether it runs or is
        // stopped.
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
  // An offline pod answers service_unavailable and an unknown one not found, so callers can tell
  // them apart. The pointer leads into pods_ and holds only while mu_ is held, because replace
  // clears the vector.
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
  // The other overload only searches, so the cast changes nothing, and the pointer is const again
  // on return.
  auto pod = const_cast<World*>(this)->podLocked(user, sn);
  if (!pod) return std::unexpected(pod.error());
  return *pod;
}

bool World::serviceCountsLocked(const Service& s, double now) const {
  if (s.Stopped) return false;
  // A start-up bound to fail still takes its full memory until the moment it finishes; after that
  // the service drops out at once, without a delayed release.
  return !s.Deploy || !s.Deploy->failed() || !s.Deploy->finished(now);
}

// Adds up the system, the processes, the counting services and the memory still being given back.
// With 8 for the system, 2 for a process, 5 for a service and 3 being released, the result is 18.
// The sum may exceed the pod's total; callers cap it if they need to.
uint64_t World::usedMemoryLocked(const Pod& pod, double now) const {
  uint64_t used = uint64_t(pod.Spec.SystemMemoryBytes);
  for (const auto& p : pod.Spec.Ollama)
    used += p.MemoryUsage;
  for (const auto& [id, s] : pod.Services) {
    if (serviceCountsLocked(s, now)) used += s.MemoryUsage;
  }
  for (const auto& r : pod.Releases) {
    // The strict comparison mirrors the sweep in advanceLocked, which drops entries with At <=
    // now, so the sum is the same before and after a sweep.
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
    // Finished jobs stay in the map and come by here on each pass; the search for the key below
    // keeps an image from being added or counted twice.
    if (!job->succeeded(now)) continue;
    // An offline pod is skipped for now. Its images appear on a later pass, once it is back
    // online.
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
    // No change is counted, since a snapshot leaves pending releases out.
    std::erase_if(pod.Releases, [now](const Release& r) { return r.At <= now; });
    for (auto& [id, s] : pod.Services) {
      if (s.Deploy && !s.Ended && s.Deploy->finished(now)) {
        s.Ended = true;
        ++changes_;
      }
    }
  }
}

// Reads without advancing: an image whose load has just succeeded is listed only after the next
// advance, while service states and memory are worked out for this moment.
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
        // The order decides: stopped wins over the rest, and deploying is tested before failed
        // because failed() alone does not say that the end has been reached.
        if (s.Stopped) {
          state = "stopped";
        } else if (s.Deploy && !s.Deploy->finished(now)) {
          state = "deploying";
        } else if (s.Deploy && s.Deploy->failed()) {
          state = "failed";
        }
        // Only a service with a deploy record opens the model endpoint; one that the scenario
        // lists without a record may be running and still gives no address.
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

}  // namespace dsx::sim
