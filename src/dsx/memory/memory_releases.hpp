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
//
// The entries are kept in memory-releases.json in the data directory, each with the wall-clock
// time it lasts until, so that a service started again within the window (a run taken up after
// a restart, a start just after one) still counts that memory as coming back. A missing or
// unreadable file reads as no releases; a failed write is logged and forgotten, since the pod's
// own figures are trusted once the window has passed anyway. The file is written outside the
// lock by one stop at a time, which writes again while other stops came meanwhile, so the file
// always ends with the last of them.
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
  // Reads what dataDir keeps; with dataDir "" nothing is read or written.
  explicit MemoryReleases(SteadyClock::duration window, const std::string& dataDir = {});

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
  void load();
  // Writes the file until no stop came during the write; called by the stop that set writing_.
  void writeFile();
  std::string fileTextLocked(SteadyClock::time_point now) const;

  const SteadyClock::duration window_;
  const std::string path_;  // "" when nothing is kept on disk
  std::mutex mu_;           // guards the three below
  std::map<std::pair<std::string, std::string>, Release> releases_;
  bool writing_ = false;  // a stop is writing the file
  bool changed_ = false;  // a stop came since that write took its text
};

}  // namespace dsx
