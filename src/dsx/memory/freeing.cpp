#include "dsx/memory/freeing.hpp"

#include <algorithm>

#include "dsx/hostbridge/device_queries.hpp"
#include "dsx/hostbridge/host_fault.hpp"
#include "dsx/memory/fetch_assessment.hpp"
#include "dsx/memory/memory_text.hpp"
#include "dsx/memory/process_ids.hpp"
#include "dsx/metrics/service_metrics.hpp"

namespace dsx {

namespace {

constexpr int kStoppingProgress = 78;

// The step's stage and message on the record. A run already further on keeps its stage, which
// never goes back, but shows the message: the user is told what is done to their pod now.
// True when the record took the stage.
bool showStep(DeploymentRecord& r, std::string_view stage, std::string_view message) {
  r.Message = message;
  if (deploymentStageRank(stage) < deploymentStageRank(r.Stage)) return false;
  r.Stage = stage;
  return true;
}

// "已停止 qwen3:32b，释放约 30.0 GiB 统一内存" for each process the stop stopped.
void logStopped(DeploymentRecord& r, const std::vector<std::string>& stopped,
                const memoryAssessment& a) {
  for (const auto& id : stopped) {
    auto name = a.ProcessNames.find(id);
    std::string text =
        "已停止 " + (name != a.ProcessNames.end() && !name->second.empty() ? name->second
                                                                           : publicServiceText(id));
    if (auto held = a.ProcessMemory.find(id); held != a.ProcessMemory.end() && held->second > 0)
      text += "，释放约 " + formatMemoryBytes(held->second) + " 统一内存";
    appendDeploymentLogText(r, text);
  }
}

// What the last polls of the wait saw.
struct ReleaseWatch {
  std::optional<HostDeviceResources> reading;
  std::vector<HostOllamaProcess> ollama;
  ServiceStatusMap services;
  std::optional<Error> lastError;
};

Error releaseTimeout(const ReleaseWatch& seen, int64_t requiredBytes,
                     const std::vector<std::string>& ids) {
  if (seen.lastError) return Error::wrap("等待模型服务停止和内存释放超时: ", *seen.lastError);
  if (processIDsRunning(seen.ollama, seen.services, ids)) {
    return Error("等待模型服务停止超时，未开始镜像导入或模型启动");
  }
  // There is no reading when the wait ended before any resources read succeeded; the text then
  // gives 0 as the current figure.
  int64_t available = seen.reading ? resourceAvailableBytes(*seen.reading) : 0;
  return Error("停止模型服务后可用统一内存仍不足：当前 " + formatMemoryBytes(available) +
               "，至少需要 " + formatMemoryBytes(requiredBytes) + "；未开始镜像导入或模型启动");
}

}  // namespace

Result<std::vector<std::string>> memoryStopPlan(bool stopExisting, bool stopProtected,
                                                const std::set<std::string>& confirmed,
                                                const memoryAssessment& a) {
  std::vector<std::string> stops = a.ExistingStopIDs;
  if (!stops.empty() && !stopExisting) {
    return fail(Error("检测到当前 AI 模型服务，请确认停止后再继续", ErrorKind::NeedsConsent));
  }
  if (a.ShortfallBytes < 1) return uniqueStrings(stops);
  if (a.ProtectedStopIDs.empty()) return fail(insufficientMemoryMessage(a));
  bool allConfirmed = std::all_of(a.ProtectedStopIDs.begin(), a.ProtectedStopIDs.end(),
                                  [&](const std::string& id) { return confirmed.contains(id); });
  if (!stopProtected || !allConfirmed) {
    return fail(
        Error("内存不足，检测到未确认的其他模型服务，请确认停止后再继续", ErrorKind::NeedsConsent));
  }
  stops.insert(stops.end(), a.ProtectedStopIDs.begin(), a.ProtectedStopIDs.end());
  return uniqueStrings(stops);
}

Result<memoryAssessment> stopProcessesForMemory(const MemoryDeps& deps, const Context& ctx,
                                                const std::string& recordID,
                                                const DeploymentRecord& record) {
  const int64_t contextLength = recordContextLength(record);
  Outage checks(deps.timings, deps.weather, kActionMemoryCheck);
  auto assessed = rideOut(ctx, checks, [&] {
    return fetchMemoryAssessment(deps.host, ctx, record.UserID, record.SerialNumber, contextLength,
                                 deps.releasing);
  });
  if (!assessed) return assessed;
  memoryAssessment a = std::move(*assessed);

  // A stop sent before a restart stands for the consent it was sent with.
  auto sentBefore = [&](const std::vector<std::string>& ids) {
    return !ids.empty() && std::all_of(ids.begin(), ids.end(), [&](const std::string& id) {
      return deps.stopSent.contains(id);
    });
  };
  std::set<std::string> confirmed = processIDSet(record.ProtectedProcessIDs);
  confirmed.insert(deps.stopSent.begin(), deps.stopSent.end());
  auto plan = memoryStopPlan(record.StopExisting || sentBefore(a.ExistingStopIDs),
                             record.StopProtected || sentBefore(a.ProtectedStopIDs), confirmed, a);
  if (!plan) return fail(plan.error());
  if (plan->empty()) {
    if (a.AvailableBytes >= a.RequiredBytes) return a;
    if (a.ReleasingBytes <= 0) return fail(insufficientMemoryMessage(a));
    // What is missing is our own stopped service's memory, still on its way back.
    if (deps.steps) deps.steps->plan(kStepMemory, a.ReleasingBytes);
    deps.update(recordID, [](DeploymentRecord& r) { r.Message = kMessageMemoryReleasing; });
    auto reading =
        waitForMemoryRelease(deps, ctx, record.SerialNumber, record.UserID, a.RequiredBytes, {});
    if (!reading) return fail(reading.error());
    a.Resources = *reading;
    a.AvailableBytes = a.ProjectedAvailableBytes = resourceAvailableBytes(*reading);
    a.ShortfallBytes = 0;
    return a;
  }

  deps.update(recordID, [](DeploymentRecord& r) {
    if (showStep(r, kStageStopping, "停止目标算力舱已有模型服务并等待内存释放"))
      r.PhaseProgress = 0;
    r.Progress = kStoppingProgress;
    clearStepCounters(r);
  });
  // Our own service's memory comes back once it is stopped, whoever asked for the stop. It is
  // noted before the stop is sent, since a run cancelled during the call leaves the pod stopping
  // it all the same; while the pod still lists the service, nothing of it counts as coming back.
  if (deps.releases && !a.ExistingStopIDs.empty()) {
    const auto unlisted = fetchUnlistedMemory(deps.host, ctx, record.UserID, record.SerialNumber);
    deps.releases->stopped(record.UserID, record.SerialNumber, a.ExistingReclaimableBytes,
                           unlisted);
  }
  if (deps.steps) {
    deps.steps->plan(kStepMemory,
                     std::max<int64_t>(1, addMemoryBytes(a.ExistingReclaimableBytes,
                                                         a.ProtectedReclaimableBytes, 0)));
  }
  // A stop sent before a restart may still be under way on the pod: another stop and then the
  // deploy could see the first land on the new service. It is given time to land first.
  Result<HostDeviceResources> reading = fail("");
  if (sentBefore(*plan)) {
    reading = waitForMemoryRelease(deps, ctx, record.SerialNumber, record.UserID, a.RequiredBytes,
                                   *plan, deps.timings.stopLanding);
    if (!reading && ctx.done()) return fail(reading.error());
  }
  if (!reading) {
    if (deps.sendingStop) deps.sendingStop(*plan);
    // Asking again to stop what may already be stopping is harmless.
    Outage stops(deps.timings, deps.weather, kActionStopServices);
    if (auto st = rideOut(ctx, stops,
                          [&] {
                            return stopDeviceProcesses(deps.host, ctx, record.UserID,
                                                       record.SerialNumber, *plan);
                          });
        !st) {
      return fail(Error::wrap("停止已有模型服务失败: ", st.error()));
    }
    reading =
        waitForMemoryRelease(deps, ctx, record.SerialNumber, record.UserID, a.RequiredBytes, *plan);
  }
  deps.update(recordID, [&](DeploymentRecord& r) { logStopped(r, *plan, a); });
  if (!reading) return fail(reading.error());
  a.Resources = *reading;
  a.AvailableBytes = a.ProjectedAvailableBytes = resourceAvailableBytes(*reading);
  a.ShortfallBytes = std::max<int64_t>(a.RequiredBytes - a.AvailableBytes, 0);

  deps.update(recordID, [&](DeploymentRecord& r) {
    if (a.RequiredBytes > 0) {
      r.EstimatedMemoryBytes = a.RequiredBytes;
      r.RemainingMemoryBytes = std::max<int64_t>(a.ProjectedAvailableBytes - a.RequiredBytes, 0);
      r.StopExisting = record.StopExisting;
      r.StopProtected = record.StopProtected;
    }
    if (showStep(r, kStageChecking, "内存已释放，继续部署")) r.PhaseProgress = 100;
    r.Progress = 10;
  });
  return a;
}

Result<HostDeviceResources> waitForMemoryRelease(const MemoryDeps& deps, const Context& ctx,
                                                 std::string_view serialNumber,
                                                 std::string_view userID, int64_t requiredBytes,
                                                 const std::vector<std::string>& ids,
                                                 std::optional<SteadyClock::duration> bound) {
  // The bound is for the pod to give the memory back; time spent waiting out a host that is away
  // does not count against it.
  auto deadline = SteadyClock::now() + bound.value_or(deps.timings.memoryReleaseWait);
  Outage away(deps.timings, deps.weather, kActionMemoryCheck);
  ReleaseWatch seen;
  while (true) {
    auto processes = fetchProcessStatus(deps.host, ctx, userID, serialNumber);
    auto resources = fetchDeviceResources(deps.host, ctx, userID, serialNumber);
    // A wait ended by its caller says where it stood, as one that ran out does.
    if (ctx.done()) return fail(releaseTimeout(seen, requiredBytes, ids));
    if (resources.ok()) seen.reading = resources.value;
    if (processes.ok()) {
      seen.ollama = processes.value.ollama;
      seen.services = processes.value.services.value_or(ServiceStatusMap{});
    }
    const std::optional<Error> failed = !processes.ok()   ? processes.error
                                        : !resources.ok() ? resources.error
                                                          : std::nullopt;
    if (failed && isTransient(*failed)) {
      const auto waitBegan = SteadyClock::now();
      if (auto st = away.retry(ctx, *failed); !st) {
        return fail(ctx.done() ? releaseTimeout(seen, requiredBytes, ids) : st.error());
      }
      deadline += SteadyClock::now() - waitBegan;
      continue;
    }
    away.cleared();
    if (failed) {
      seen.lastError = failed;
    } else if (!processIDsRunning(seen.ollama, seen.services, ids) &&
               resourceAvailableBytes(resources.value) >= requiredBytes) {
      return resources.value;
    }
    const auto left = deadline - SteadyClock::now();
    if (left <= SteadyClock::duration::zero())
      return fail(releaseTimeout(seen, requiredBytes, ids));
    if (!ctx.sleep(std::min<SteadyClock::duration>(left, deps.timings.memoryReleasePoll))) {
      return fail(releaseTimeout(seen, requiredBytes, ids));
    }
  }
}

}  // namespace dsx
