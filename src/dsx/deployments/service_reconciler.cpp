/*
 * Stops a model service that runs on a pod although no record accounts for it. watch puts a pod on
 * a list and starts one looking task if none is going; the task looks at each listed pod in rounds
 * and ends when the list is empty. mu_ guards the list and the looking flag, and is not held
 * during host calls.
 */
#include "dsx/deployments/service_reconciler.hpp"

#include <algorithm>
#include <set>
#include <vector>

#include "core/log.hpp"
#include "dsx/hostbridge/device_queries.hpp"
#include "dsx/hostbridge/model_service_status.hpp"
#include "dsx/memory/fetch_assessment.hpp"
#include "dsx/pipeline/run_steps.hpp"

namespace dsx {

ServiceReconciler::ServiceReconciler(Parts parts)
    : records_(parts.records),
      pods_(parts.pods),
      host_(parts.host),
      questions_(parts.questions),
      timings_(parts.timings),
      releases_(parts.releases),
      tasks_(std::move(parts.stopped)) {}

// Statuses that block a deployment count too, since such work may be about to start the service or
// may already have done so.
bool ServiceReconciler::accountsForService(const DeploymentRecord& r) {
  return r.Status == kStatusSucceeded || statusBlocksDeployment(r.Status);
}

void ServiceReconciler::watch(const std::string& userID, const std::string& serialNumber) {
  std::lock_guard lock(mu_);
  // Watching a pod again replaces its entry, so its time window starts over.
  watched_[{userID, serialNumber}] = Watch{};
  if (looking_) return;
  looking_ = true;
  // The id only has to differ from that of an earlier task that may still be returning.
  auto started = tasks_.start("looking-" + std::to_string(++rounds_),
                              [this](const Context& ctx) { loop(ctx); });
  if (!started) {
    looking_ = false;
    logLine("watching the model services of the pods could not start: " + started.error().text());
  }
}

void ServiceReconciler::watchAllPods() {
  for (const auto& [user, serial] :
       records_.podsWhere([](const DeploymentRecord&) { return true; }))
    watch(user, serial);
}

void ServiceReconciler::loop(const Context& ctx) {
  for (;;) {
    std::vector<PodKey> pods;
    {
      std::lock_guard lock(mu_);
      // The empty test and the clearing of looking_ share one lock: a watch call either adds its
      // pod before the test or finds the flag cleared and starts a new task.
      if (watched_.empty() || ctx.done()) {
        looking_ = false;
        return;
      }
      // Keys are copied so that the slow looks below run without mu_ and watch can change the list
      // meanwhile.
      for (const auto& [pod, watch] : watched_)
        pods.push_back(pod);
    }
    for (const auto& pod : pods) {
      const Look seen = look(ctx, pod);
      const auto now = SteadyClock::now();
      std::lock_guard lock(mu_);
      auto it = watched_.find(pod);
      if (it == watched_.end()) continue;
      auto& first = it->second.firstAsked;
      if (seen == Look::Asked && !first) first = now;
      // The window opens at the first look that could ask. With a reconcileWatch of 60 s and a
      // first ask at 10 s, the pod is dropped after the first look ending at 70 s or later; a pod
      // that could never be asked stays listed.
      if (first && now - *first >= timings_.reconcileWatch) watched_.erase(it);
    }
    if (auto slept = ctx.sleep(timings_.reconcilePoll); !slept) {
      std::lock_guard lock(mu_);
      looking_ = false;
      return;
    }
  }
}

ServiceReconciler::Look ServiceReconciler::look(const Context& ctx, const PodKey& pod) {
  const auto& [userID, serial] = pod;
  // Held until look returns, so no action that takes this lock can start between the record check
  // and the stop. Not waiting keeps one busy pod from delaying the others.
  auto held = pods_.tryLock(userID, serial);
  if (!held) return Look::NotAsked;
  if (records_.any([&](const DeploymentRecord& r) {
        return r.UserID == userID && r.SerialNumber == serial && accountsForService(r);
      })) {
    return Look::Asked;  // a record runs the service, or work that may start it is going
  }

  auto [askCtx, endAsk] = Context::withTimeout(ctx, timings_.queryTimeout);
  CancelOnExit endAskOnExit{endAsk};
  // An offline pod does not open the window, so it is still watched when it comes back.
  if (!listedOnline(askCtx, userID, serial)) return Look::NotAsked;
  auto status = fetchProcessStatus(host_, askCtx, userID, serial);
  if (!status.ok()) return Look::Asked;  // asked again next round, within the watch
  const auto& services = status.value.services;
  if (!services) return Look::Asked;
  const auto* own = findModelService(*services);
  if (!own) return Look::Asked;
  // Read before the stop, while the process status still lists the service.
  const auto serviceBytes = static_cast<int64_t>(own->second.MemoryUsage);

  logLine("pod " + serial + " runs the model service, but none of its records does: stopping it");
  // Has to be taken before the stop, to serve as the figure from before the memory is freed.
  const auto unlistedBefore = fetchUnlistedMemory(host_, askCtx, userID, serial);
  // Uses ctx, not askCtx, so the time already spent on the queries does not shorten the stop.
  if (auto stopped = stopDeviceProcesses(host_, ctx, userID, serial, {own->first}); !stopped) {
    logLine("pod " + serial +
            ": stopping the model service no record runs failed: " + stopped.error().text());
    return Look::Asked;  // asked again next round, within the watch
  }
  if (releases_) releases_->stopped(userID, serial, serviceBytes, unlistedBefore);
  return Look::Asked;
}

bool ServiceReconciler::listedOnline(const Context& ctx, const std::string& userID,
                                     const std::string& serial) {
  // A failed device list counts as not online, so nothing is stopped on a guess.
  auto pods = questions_.devices(ctx, userID);
  return pods && std::ranges::any_of(
                     *pods, [&](const Device& d) { return d.SerialNumber == serial && d.Online; });
}

}  // namespace dsx
