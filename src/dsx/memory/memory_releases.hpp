// MemoryReleases: the unified memory that our own model service, stopped a moment ago, is still
// giving back on each pod.
//
// A pod takes a while to release what a stopped service held. A start or a create in that while
// would see a shortfall that is about to vanish and refuse the user for memory that is only on
// its way back; counted as coming back, it is waited for instead. An entry lasts
// Timings::memoryReleaseWait from the stop, after which the pod's own figures are trusted again;
// entries past it are dropped whenever the map is touched, so it holds only recent stops. With
// each stop goes what the pod held beyond its listed processes just before it (its own memory),
// so that only use beyond that counts as coming back.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <utility>

#include "core/context.hpp"
#include "dsx/memory/pending_release.hpp"

namespace dsx {

class MemoryReleases {
 public:
  explicit MemoryReleases(SteadyClock::duration window) : window_(window) {}

  // Our model service, holding about bytes, was stopped on the user's pod just now; unlistedBefore
  // is the pod's unlisted memory read just before (fetchUnlistedMemory).
  void stopped(const std::string& userID, const std::string& serialNumber, int64_t bytes,
               std::optional<int64_t> unlistedBefore);
  // What the pod may still be giving back (bytes 0 when nothing was stopped within the window).
  PendingRelease pending(const std::string& userID, const std::string& serialNumber);

 private:
  struct Release {
    PendingRelease release;
    SteadyClock::time_point until;
  };
  void dropExpiredLocked(SteadyClock::time_point now);

  const SteadyClock::duration window_;
  std::mutex mu_;
  std::map<std::pair<std::string, std::string>, Release> releases_;
};

}  // namespace dsx
