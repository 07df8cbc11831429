/*
 * Keeps one expiring entry per user and serial number. stopped writes it and pending reads it
 * back; both drop expired entries first under the same mutex, so a lookup finds only live ones.
 */
#include "dsx/memory/memory_releases.hpp"

#include <algorithm>

namespace dsx {

void MemoryReleases::stopped(const std::string& userID, const std::string& serialNumber,
                             int64_t bytes, std::optional<int64_t> unlistedBefore) {
  if (bytes <= 0) return;
  const auto now = SteadyClock::now();
  std::lock_guard lock(mu_);
  dropExpiredLocked(now);
  // A second stop for the same pair replaces the earlier entry, bytes and deadline alike; the two
  // are not added up.
  releases_[{userID, serialNumber}] = {
      .release = {.bytes = bytes, .unlistedBefore = unlistedBefore}, .until = now + window_};
}

PendingRelease MemoryReleases::pending(const std::string& userID, const std::string& serialNumber) {
  std::lock_guard lock(mu_);
  dropExpiredLocked(SteadyClock::now());
  auto it = releases_.find({userID, serialNumber});
  return it == releases_.end() ? PendingRelease{} : it->second.release;
}

void MemoryReleases::dropExpiredLocked(SteadyClock::time_point now) {
  std::erase_if(releases_, [&](const auto& entry) { return entry.second.until <= now; });
}

}  // namespace dsx
