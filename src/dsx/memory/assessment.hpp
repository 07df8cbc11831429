// memoryAssessment: whether the model fits into a pod's unified memory at one context length,
// which running services would have to stop for it, and how much memory stopping them gives
// back. Worked out from one snapshot of the pod; every figure is in bytes.
//
// Our own service (left over from an earlier installation) is always counted as stopped. The
// user's other model services are only listed when the model does not fit even then.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "dsx/config/runtime_memory.hpp"
#include "dsx/hostbridge/wire.hpp"
#include "dsx/memory/conflicts.hpp"
#include "dsx/memory/pending_release.hpp"

namespace dsx {

inline constexpr int64_t kStartupHeadroomBytes = config::StartupHeadroomBytes;

struct memoryAssessment {
  HostDeviceResources Resources;  // the snapshot, normalised
  int64_t TotalBytes = 0;         // resourceTotalBytes(Resources)
  int64_t AvailableBytes = 0;     // resourceAvailableBytes(Resources)
  int64_t RequiredBytes = 0;      // ModelReservationBytes + StartupHeadroomBytes
  int64_t ModelReservationBytes = 0;
  int64_t StartupHeadroomBytes = 0;
  // Expected back from stopping our own service(s): at least the model estimate.
  int64_t ExistingReclaimableBytes = 0;
  // Expected back from also stopping the protected services; 0 unless they are needed.
  int64_t ProtectedReclaimableBytes = 0;
  // Still coming back from our own service, stopped a moment ago (MemoryReleases).
  int64_t ReleasingBytes = 0;
  // Free memory expected after the stops counted above and the memory coming back.
  int64_t ProjectedAvailableBytes = 0;
  // Still missing after stopping our own service(s) only; never negative.
  int64_t ShortfallBytes = 0;
  std::vector<std::string> ExistingStopIDs;  // sorted
  std::vector<std::string> ExistingStopReasons;
  std::vector<std::string> ProtectedStopIDs;      // sorted; empty unless needed
  std::vector<std::string> ProtectedStopReasons;  // one memoryStopReason text, or empty
  // What each process on the pod serves, as a user knows it (an Ollama package's models, else
  // the service's name), and the memory it holds: for saying what a stop stopped.
  std::map<std::string, std::string> ProcessNames;
  ProcessMemoryUsage ProcessMemory;
};

// The unified memory of a normalised snapshot: the VRAM figures when a VRAM total is reported,
// else the memory figures.
int64_t resourceTotalBytes(const HostDeviceResources& r);
int64_t resourceAvailableBytes(const HostDeviceResources& r);

struct MemoryRequirement {
  int64_t ModelBytes = 0;     // config::EstimatedRuntimeMemoryBytes
  int64_t RequiredBytes = 0;  // ModelBytes + kStartupHeadroomBytes
};
// Both 0 when totalBytes is not positive or the context length has no estimate.
MemoryRequirement velaMemoryRequirement(int64_t totalBytes, int64_t contextLength);

// base + extra with negative inputs taken as 0, at most limit when limit is positive, and
// saturating at the int64_t maximum.
int64_t addMemoryBytes(int64_t base, int64_t extra, int64_t limit);

// The memory a normalised snapshot reports in use that none of the listed processes (usage)
// accounts for: the pod's own memory, and memory a stopped process has not yet given back.
int64_t unlistedMemoryBytes(const HostDeviceResources& normalized, const ProcessMemoryUsage& usage);

// Assesses one snapshot for context length L; releasing is what our own service, stopped a moment
// ago, may still give back (counted only while that service is not listed, and only as far as the
// memory in use beyond the listed processes has grown since the stop's reading). Fails with
// "算力舱未返回有效的统一内存容量" when the snapshot has no positive memory total or L has no
// estimate.
Result<memoryAssessment> assessMemory(const HostDeviceResources& snapshot, int64_t contextLength,
                                      const std::vector<HostOllamaProcess>& ollama,
                                      const ServiceStatusMap& services,
                                      const PendingRelease& releasing = {});

}  // namespace dsx
