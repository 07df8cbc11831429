#include "dsx/memory/assessment.hpp"

#include <algorithm>
#include <limits>

#include "core/strings.hpp"
#include "dsx/config/runtime_memory.hpp"
#include "dsx/hostbridge/device_queries.hpp"
#include "dsx/memory/memory_text.hpp"
#include "dsx/records/record.hpp"

namespace dsx {

int64_t resourceTotalBytes(const HostDeviceResources& r) {
  return r.VRAMTotalBytes > 0 ? r.VRAMTotalBytes : r.MemoryTotalBytes;
}

int64_t resourceAvailableBytes(const HostDeviceResources& r) {
  return r.VRAMTotalBytes > 0 ? r.VRAMAvailableBytes : r.MemoryAvailableBytes;
}

MemoryRequirement velaMemoryRequirement(int64_t totalBytes, int64_t contextLength) {
  if (totalBytes <= 0) return {};
  int64_t model = config::EstimatedRuntimeMemoryBytes(contextLength);
  if (model <= 0) return {};
  return {.ModelBytes = model, .RequiredBytes = model + kStartupHeadroomBytes};
}

int64_t addMemoryBytes(int64_t base, int64_t extra, int64_t limit) {
  base = std::max<int64_t>(base, 0);
  extra = std::max<int64_t>(extra, 0);
  // Reported uses can be absurdly large; saturate rather than overflow.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  int64_t sum = extra > kMax - base ? kMax : base + extra;
  if (limit > 0 && sum > limit) sum = limit;
  return sum;
}

int64_t unlistedMemoryBytes(const HostDeviceResources& normalized,
                            const ProcessMemoryUsage& usage) {
  int64_t listed = 0;
  for (const auto& [id, used] : usage)
    listed = addMemoryBytes(listed, used, 0);
  const int64_t inUse = resourceTotalBytes(normalized) - resourceAvailableBytes(normalized);
  return std::max<int64_t>(0, inUse - listed);
}

Result<memoryAssessment> assessMemory(const HostDeviceResources& snapshot, int64_t contextLength,
                                      const std::vector<HostOllamaProcess>& ollama,
                                      const ServiceStatusMap& services,
                                      const PendingRelease& releasing) {
  memoryAssessment a;
  a.Resources = normalizeHostResources(snapshot);
  const int64_t total = resourceTotalBytes(a.Resources);
  const int64_t available = resourceAvailableBytes(a.Resources);
  const auto need = velaMemoryRequirement(total, contextLength);
  if (total <= 0 || need.RequiredBytes <= 0) return fail("算力舱未返回有效的统一内存容量");

  a.TotalBytes = total;
  a.AvailableBytes = available;
  a.RequiredBytes = need.RequiredBytes;
  a.ModelReservationBytes = need.ModelBytes;
  a.StartupHeadroomBytes = kStartupHeadroomBytes;

  auto conflicts = classifyProcessConflicts(ollama, services);
  const auto usage = processMemoryUsageByID(ollama, services);
  a.ProcessMemory = usage;
  for (const auto& [name, service] : services)
    a.ProcessNames[trimmed(name)] = publicServiceText(trimmed(name));
  for (const auto& process : ollama) {
    std::string& names = a.ProcessNames[trimmed(process.PkgID)];
    const std::string model = trimmed(process.Model.empty() ? process.Name : process.Model);
    if (model.empty() || names.contains(model)) continue;
    names += names.empty() ? model : "、" + model;
  }
  a.ExistingStopIDs = std::move(conflicts.ExistingIDs);
  a.ExistingStopReasons = std::move(conflicts.ExistingReasons);

  // A running copy of the model holds at least its estimate, whatever the host reports; it
  // cannot give back more than is in use.
  int64_t reclaim = sumProcessMemory(a.ExistingStopIDs, usage);
  if (!a.ExistingStopIDs.empty() && reclaim < need.ModelBytes) reclaim = need.ModelBytes;
  a.ExistingReclaimableBytes = std::min(reclaim, total - available);
  a.ProjectedAvailableBytes = addMemoryBytes(available, a.ExistingReclaimableBytes, total);
  // A service of ours that is still listed holds its memory: it is counted above, not here. What
  // is still coming back is what the pod reports in use beyond its listed processes and beyond
  // what it held so before the stop (its own memory): memory already given back is in its
  // available figure, memory another process took since is that process's, and the pod's own
  // never comes back. Without the stop's reading, all the unlisted use may be ours.
  if (a.ExistingStopIDs.empty() && releasing.bytes > 0) {
    const int64_t unlisted = unlistedMemoryBytes(a.Resources, usage);
    const int64_t comingBack =
        std::max<int64_t>(0, unlisted - releasing.unlistedBefore.value_or(0));
    a.ReleasingBytes = std::min({releasing.bytes, comingBack, total - a.ProjectedAvailableBytes});
    a.ProjectedAvailableBytes = addMemoryBytes(a.ProjectedAvailableBytes, a.ReleasingBytes, total);
  }
  a.ShortfallBytes = std::max<int64_t>(a.RequiredBytes - a.ProjectedAvailableBytes, 0);

  // The user's own model services are only brought up when the model cannot fit without
  // stopping them. The shortfall keeps meaning "missing after stopping our own service".
  if (a.ShortfallBytes > 0 && !conflicts.ProtectedIDs.empty()) {
    a.ProtectedStopIDs = std::move(conflicts.ProtectedIDs);
    a.ProtectedReclaimableBytes = sumProcessMemory(a.ProtectedStopIDs, usage);
    a.ProjectedAvailableBytes =
        addMemoryBytes(a.ProjectedAvailableBytes, a.ProtectedReclaimableBytes, total);
    a.ProtectedStopReasons = {memoryStopReason(a)};
  }
  return a;
}

}  // namespace dsx
