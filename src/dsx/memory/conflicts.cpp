#include "dsx/memory/conflicts.hpp"

#include <algorithm>
#include <limits>
#include <set>

#include "core/strings.hpp"
#include "dsx/hostbridge/model_service_status.hpp"

namespace dsx {

namespace {

constexpr int64_t kMaxBytes = std::numeric_limits<int64_t>::max();

int64_t clampUsage(uint64_t used) {
  return used > static_cast<uint64_t>(kMaxBytes) ? kMaxBytes : static_cast<int64_t>(used);
}

// Adds each use to the map by trimmed id, summed (saturating) for the entries of one list.
template <typename Entries, typename IDOf, typename UseOf>
ProcessMemoryUsage summedByID(const Entries& entries, IDOf idOf, UseOf useOf) {
  ProcessMemoryUsage sums;
  for (const auto& e : entries) {
    auto id = trim(idOf(e));
    if (id.empty()) continue;
    int64_t& slot = sums[std::string(id)];
    const int64_t used = clampUsage(useOf(e));
    slot = used > kMaxBytes - slot ? kMaxBytes : slot + used;
  }
  return sums;
}

}  // namespace

ProcessConflicts classifyProcessConflicts(const std::vector<HostOllamaProcess>& ollama,
                                          const ServiceStatusMap& services) {
  std::set<std::string> existing, protectedIDs;
  for (const auto& p : ollama) {
    auto id = trim(p.PkgID);
    if (!id.empty()) protectedIDs.emplace(id);
  }
  for (const auto& [name, status] : services) {
    std::string key = toLower(trim(name));
    if (key.empty() || key.find(kTextToSpeechMarker) != std::string::npos) continue;
    if (isModelServiceName(name)) {
      // Kept as the host wrote it: the stop request must name it the same way.
      existing.insert(name);
    } else if (isConflictingService(name, status.MemoryUsage)) {
      protectedIDs.emplace(trim(name));
    }
  }
  ProcessConflicts out;
  out.ExistingIDs.assign(existing.begin(), existing.end());
  out.ProtectedIDs.assign(protectedIDs.begin(), protectedIDs.end());
  if (!out.ExistingIDs.empty()) out.ExistingReasons.emplace_back(kExistingServiceReason);
  return out;
}

bool isConflictingService(std::string_view name, uint64_t memoryUsage) {
  if (memoryUsage >= kLargeServiceBytes) return true;
  std::string lower = toLower(name);
  for (std::string_view marker : {"vllm", "vela", "llama", "model"}) {
    if (lower.find(marker) != std::string::npos) return true;
  }
  return false;
}

ProcessMemoryUsage processMemoryUsageByID(const std::vector<HostOllamaProcess>& ollama,
                                          const ServiceStatusMap& services) {
  // Several models of one package are several processes: their uses add up. A service and a
  // package of the same id are one thing reported twice: the larger counts.
  ProcessMemoryUsage usage = summedByID(
      services, [](const auto& entry) -> std::string_view { return entry.first; },
      [](const auto& entry) { return entry.second.MemoryUsage; });
  const auto packages = summedByID(
      ollama, [](const HostOllamaProcess& p) -> std::string_view { return p.PkgID; },
      [](const HostOllamaProcess& p) { return p.MemoryUsage; });
  for (const auto& [id, used] : packages) {
    int64_t& slot = usage[id];
    slot = std::max(slot, used);
  }
  return usage;
}

int64_t sumProcessMemory(const std::vector<std::string>& ids, const ProcessMemoryUsage& usage) {
  int64_t sum = 0;
  for (const auto& id : ids) {
    auto it = usage.find(id);
    if (it == usage.end() || it->second <= 0) continue;
    if (it->second > kMaxBytes - sum) return kMaxBytes;
    sum += it->second;
  }
  return sum;
}

}  // namespace dsx
