// What runs on a pod, seen from the model's side: which services would compete with it for
// unified memory, and how much memory each of them holds.
//
// Two kinds of service matter. Our own model service (left over from an earlier installation
// or start) is always stopped before the model starts again. Other model services and Ollama
// packages are "protected": they belong to the user and are only stopped, with consent, when
// the pod cannot take the model otherwise.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "dsx/hostbridge/wire.hpp"

namespace dsx {

// Reported memory use from which any service counts as competing with the model.
inline constexpr uint64_t kLargeServiceBytes = uint64_t{1} << 30;

// The text-to-speech package runs beside the model and is never stopped for it.
inline constexpr std::string_view kTextToSpeechMarker = "vela3tts";

// Why our own service is on the stop list.
inline constexpr std::string_view kExistingServiceReason = "检测到 Vela 3.8 27B 或旧调试模型服务";

using ServiceStatusMap = std::map<std::string, HostServiceStatus>;

struct ProcessConflicts {
  std::vector<std::string> ExistingIDs;      // our own service, as the host names it; sorted
  std::vector<std::string> ExistingReasons;  // kExistingServiceReason when ExistingIDs is set
  std::vector<std::string> ProtectedIDs;     // trimmed, sorted, no duplicates
};

// Every Ollama package and every service that isConflictingService accepts is protected; the
// service named kModelServiceID (trimmed, any letter case) is our own. Blank names and the
// text-to-speech package are skipped.
ProcessConflicts classifyProcessConflicts(const std::vector<HostOllamaProcess>& ollama,
                                          const ServiceStatusMap& services);

// A service competes with the model when it holds at least kLargeServiceBytes, or when its name
// (any letter case) says it serves a model: "vllm", "vela", "llama" (ollama too) or "model".
bool isConflictingService(std::string_view name, uint64_t memoryUsage);

// Memory use by trimmed service name and Ollama package id: the Ollama processes of one package
// add up; an id reported both as a service and as a package keeps the larger of the two. Uses
// beyond int64_t count as its maximum.
using ProcessMemoryUsage = std::map<std::string, int64_t>;
ProcessMemoryUsage processMemoryUsageByID(const std::vector<HostOllamaProcess>& ollama,
                                          const ServiceStatusMap& services);

// The positive uses of ids added up, saturating at the int64_t maximum. Unknown ids add 0.
int64_t sumProcessMemory(const std::vector<std::string>& ids, const ProcessMemoryUsage& usage);

}  // namespace dsx
