/*
 * Remembers, per user and pod serial number, what a just stopped service held, with a copy on
 * disk. In memory an entry ends at a steady-clock moment, on disk at a wall-clock time that still
 * has meaning after a restart; load and fileTextLocked convert between the two. A stop changes the
 * map under mu_, then writes the file itself or leaves that to the stop already writing.
 */
#include "dsx/memory/memory_releases.hpp"

#include <algorithm>
#include <chrono>
#include <tuple>
#include <vector>

#include "core/atomic_file.hpp"
#include "core/json.hpp"
#include "core/log.hpp"
#include "core/numbers.hpp"
#include "core/read_file.hpp"
#include "core/time.hpp"

namespace dsx {

namespace {

constexpr std::string_view kFileName = "memory-releases.json";

// An entry of the file.
struct KeptRelease {
  std::string UserID;
  std::string SerialNumber;
  int64_t Bytes = 0;
  std::optional<int64_t> UnlistedBefore;
  Time Until;

  static constexpr auto jsonFields() {
    using K = KeptRelease;
    return std::make_tuple(
        json::field("userId", &K::UserID), json::field("serialNumber", &K::SerialNumber),
        json::field("bytes", &K::Bytes), json::omitEmpty("unlistedBefore", &K::UnlistedBefore),
        json::field("until", &K::Until));
  }
};

}  // namespace

MemoryReleases::MemoryReleases(SteadyClock::duration window, const std::string& dataDir)
    : window_(window),
      path_(dataDir.empty() ? std::string() : dataDir + "/" + std::string(kFileName)) {
  load();
}

void MemoryReleases::load() {
  if (path_.empty()) return;
  bool missing = false;
  auto text = readWholeFile(path_, &missing);
  if (!text) {
    if (!missing) logLine("memory releases: " + text.error().text());
    return;
  }
  std::vector<KeptRelease> kept;
  if (auto st = json::decodeFirst(*text, kept, json::Mode::Lenient); !st) {
    logLine("memory releases: " + path_ + ": " + st.error().text() + "; none kept");
    return;
  }
  // A wall-clock time left is taken at most for the window, whatever the file or the clock says.
  const auto steadyNow = SteadyClock::now();
  const Time wallNow = Time::now();
  for (const auto& k : kept) {
    // With a window of 120 s, an entry ending 300 s ahead gets 120 s, one ending 45 s ahead keeps
    // 45 s, and one that ended 10 s ago gives -10 and is skipped. The negated test skips a NaN
    // too.
    const double left = std::min(k.Until.secondsSince(wallNow), secondsOf(window_));
    if (k.Bytes <= 0 || !(left > 0)) continue;
    releases_[{k.UserID, k.SerialNumber}] = {
        .release = {.bytes = k.Bytes, .unlistedBefore = k.UnlistedBefore},
        .until = steadyNow + std::chrono::duration_cast<SteadyClock::duration>(
                                 std::chrono::duration<double>(left))};
  }
}

void MemoryReleases::stopped(const std::string& userID, const std::string& serialNumber,
                             int64_t bytes, std::optional<int64_t> unlistedBefore) {
  if (bytes <= 0) return;
  const auto now = SteadyClock::now();
  {
    std::lock_guard lock(mu_);
    dropExpiredLocked(now);
    // A second stop on the same pod replaces the entry instead of adding to it: 40 GiB and then 30
    // GiB leaves 30 GiB, with a fresh window.
    releases_[{userID, serialNumber}] = {
        .release = {.bytes = bytes, .unlistedBefore = unlistedBefore}, .until = now + window_};
    if (path_.empty()) return;
    if (writing_) {  // the writer at work takes this one up once its write is done
      changed_ = true;
      return;
    }
    writing_ = true;
  }
  writeFile();
}

void MemoryReleases::writeFile() {
  while (true) {
    std::string text;
    {
      std::lock_guard lock(mu_);
      text = fileTextLocked(SteadyClock::now());
      // Cleared under the same lock that took the text, so a stop that comes later sets it again
      // and gets another round.
      changed_ = false;
    }
    if (auto written = replaceFileAtomically(path_, text); !written)
      logLine("memory releases: " + written.error().error.text());
    std::lock_guard lock(mu_);
    // Testing changed_ and clearing writing_ under one lock leaves no gap in which a stop could
    // hand its change to a writer about to return. A failed write is not retried unless another
    // stop came.
    if (!changed_) {
      writing_ = false;
      return;
    }
  }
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

std::string MemoryReleases::fileTextLocked(SteadyClock::time_point now) const {
  const Time wallNow = Time::now();
  std::vector<KeptRelease> kept;
  for (const auto& [key, r] : releases_) {
    // An entry that ran out since the last dropExpiredLocked gets a time already past, which load
    // skips.
    kept.push_back({.UserID = key.first,
                    .SerialNumber = key.second,
                    .Bytes = r.release.bytes,
                    .UnlistedBefore = r.release.unlistedBefore,
                    .Until = wallNow.addSeconds(secondsOf(r.until - now))});
  }
  return json::encodeIndented(json::toJSON(kept)) + "\n";
}

}  // namespace dsx
