// Freeing unified memory before the model service starts: what to stop under the user's
// consent, the stop request, and the wait until the services are gone and the memory is free.
//
// Callers (the deployment pipeline and the restart) run this right before they deploy the
// service and fail the record with "检查或释放统一内存失败: " and the error. Nothing here marks a
// record failed; record changes go through the one record update.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "dsx/hostbridge/host_client.hpp"
#include "dsx/hostbridge/host_weather.hpp"
#include "dsx/memory/assessment.hpp"
#include "dsx/memory/memory_releases.hpp"
#include "dsx/metrics/step_timer.hpp"
#include "dsx/records/store.hpp"
#include "dsx/timings.hpp"

namespace dsx {

// The record's message while a start waits for memory that our own stopped service is still giving
// back.
inline constexpr std::string_view kMessageMemoryReleasing = "正在等待已停止的 AI 模型释放内存";

// Applies change to the live record id under the store's rules; false when gone or finished.
using RecordUpdate = std::function<bool(const std::string& id, const RecordChange& change)>;

struct MemoryDeps {
  HostBridge& host;
  const Timings& timings;  // memoryReleaseWait, memoryReleasePoll
  RecordUpdate update;
  PendingRelease releasing;            // still coming back from our own service (MemoryReleases)
  StepTimer* steps = nullptr;          // told (plan) when the step waits for memory to come back
  WeatherListener* weather = nullptr;  // hears the step wait out a host that is away
  // Told of our own model service when the step stops it, so that a start or a create that comes
  // while the pod gives its memory back waits for it; none known when null.
  MemoryReleases* releases = nullptr;
  // The services this run asked the pod to stop before a restart of the service: the user agreed
  // to stopping them then, and the pod may be stopping them still, so they need no consent again.
  std::set<std::string> stopSent;
  // Told which services are about to be stopped, before the stop is sent; nothing told when empty.
  std::function<void(const std::vector<std::string>& ids)> sendingStop;
};

// What the memory step does while it waits out a host that is away, as its message says it.
inline constexpr std::string_view kActionMemoryCheck = "检查算力舱的统一内存";
inline constexpr std::string_view kActionStopServices = "停止已有模型服务";

// The identifiers to stop: our own service(s) when the user agreed, and the other model
// services when memory is short and the user confirmed every one of them. A stop the user has
// not agreed to fails with ErrorKind::NeedsConsent.
Result<std::vector<std::string>> memoryStopPlan(bool stopExisting, bool stopProtected,
                                                const std::set<std::string>& confirmed,
                                                const memoryAssessment& a);

// Assesses the record's pod, stops what the plan names and waits for the memory; the assessment
// as it stands afterwards. record is the caller's copy (pod, user, context length, consent).
Result<memoryAssessment> stopProcessesForMemory(const MemoryDeps& deps, const Context& ctx,
                                                const std::string& recordID,
                                                const DeploymentRecord& record);

// Polls process status and resources until none of ids runs and requiredBytes are available;
// the final resources reading. Bounded by bound (Timings::memoryReleaseWait when none), not
// counting the time spent waiting out a host that is away (host_weather.hpp).
Result<HostDeviceResources> waitForMemoryRelease(
    const MemoryDeps& deps, const Context& ctx, std::string_view serialNumber,
    std::string_view userID, int64_t requiredBytes, const std::vector<std::string>& ids,
    std::optional<SteadyClock::duration> bound = std::nullopt);

}  // namespace dsx
