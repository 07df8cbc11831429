#include "dsx/memory/fetch_assessment.hpp"

#include "dsx/hostbridge/device_queries.hpp"

namespace dsx {

Result<memoryAssessment> fetchMemoryAssessment(HostBridge& host, const Context& ctx,
                                               std::string_view userID,
                                               std::string_view serialNumber, int64_t contextLength,
                                               const PendingRelease& releasing) {
  auto processes = fetchProcessStatus(host, ctx, userID, serialNumber);
  if (!processes.ok()) return fail(Error::wrap("读取已有模型服务失败: ", *processes.error));
  auto resources = fetchDeviceResources(host, ctx, userID, serialNumber);
  if (!resources.ok()) return fail(Error::wrap("读取算力舱统一内存失败: ", *resources.error));
  const auto& services = processes.value.services;
  return assessMemory(resources.value, contextLength, processes.value.ollama,
                      services ? *services : ServiceStatusMap{}, releasing);
}

std::optional<int64_t> fetchUnlistedMemory(HostBridge& host, const Context& ctx,
                                           std::string_view userID, std::string_view serialNumber) {
  auto processes = fetchProcessStatus(host, ctx, userID, serialNumber);
  if (!processes.ok()) return std::nullopt;
  auto resources = fetchDeviceResources(host, ctx, userID, serialNumber);
  if (!resources.ok()) return std::nullopt;
  const auto& services = processes.value.services;
  return unlistedMemoryBytes(
      normalizeHostResources(resources.value),
      processMemoryUsageByID(processes.value.ollama, services ? *services : ServiceStatusMap{}));
}

}  // namespace dsx
