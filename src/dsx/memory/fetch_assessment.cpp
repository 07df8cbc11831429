/*
 * Turns two live host reads into either a full assessment or the single unlisted-use figure. Both
 * entry points go through the same reader, which stops at the first failed read, and leave the
 * arithmetic to the assessment functions. The assessment passes a read error on with its text,
 * while the unlisted figure reduces it to nullopt.
 */
#include "dsx/memory/fetch_assessment.hpp"

#include "dsx/hostbridge/device_queries.hpp"

namespace dsx {

namespace {

// What the pod runs and its memory: the two reads every look at a pod's memory makes, in order.
struct PodMemory {
  ProcessStatus processes;
  HostDeviceResources resources;
  ServiceStatusMap services() const {
    // A reply without a service list counts as an empty one, so the Ollama packages alone then
    // decide what conflicts.
    return processes.services ? *processes.services : ServiceStatusMap{};
  }
};

Result<PodMemory> readPodMemory(HostBridge& host, const Context& ctx, std::string_view userID,
                                std::string_view serialNumber) {
  auto processes = fetchProcessStatus(host, ctx, userID, serialNumber);
  if (!processes.ok()) return fail(Error::wrap("读取已有模型服务失败: ", *processes.error));
  auto resources = fetchDeviceResources(host, ctx, userID, serialNumber);
  if (!resources.ok()) return fail(Error::wrap("读取算力舱统一内存失败: ", *resources.error));
  return PodMemory{std::move(processes.value), std::move(resources.value)};
}

}  // namespace

Result<memoryAssessment> fetchMemoryAssessment(HostBridge& host, const Context& ctx,
                                               std::string_view userID,
                                               std::string_view serialNumber, int64_t contextLength,
                                               const PendingRelease& releasing) {
  auto pod = readPodMemory(host, ctx, userID, serialNumber);
  if (!pod) return fail(pod.error());
  return assessMemory(pod->resources, contextLength, pod->processes.ollama, pod->services(),
                      releasing);
}

std::optional<int64_t> fetchUnlistedMemory(HostBridge& host, const Context& ctx,
                                           std::string_view userID, std::string_view serialNumber) {
  auto pod = readPodMemory(host, ctx, userID, serialNumber);
  if (!pod) return std::nullopt;
  // Normalised here because unlistedMemoryBytes expects it; assessMemory takes the raw snapshot
  // and normalises it itself.
  return unlistedMemoryBytes(normalizeHostResources(pod->resources),
                             processMemoryUsageByID(pod->processes.ollama, pod->services()));
}

}  // namespace dsx
