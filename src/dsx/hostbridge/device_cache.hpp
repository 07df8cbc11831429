// DeviceCache: the pods last listed for each user, kept so that a create need not ask the host
// again for pods it has just shown, so that the device listing has something to answer while the
// host fails, and so that a run can find its pod's LAN address.
//
// Whatever user ids callers send, it holds little and lets go: an empty listing is no entry at
// all; at most Limits::listings listings are kept, taking at most Limits::bytes together, the
// least recently used (put or looked up) going first when a put passes either; and a listing not
// used for Limits::keep goes too (looked for at most once per keep / 2, on a put).
//
// What runs need is never let go: a listing that goes keeps the pods that have records
// (podsWithRecords, asked without the cache's lock and only when a listing is to go), since a run
// looks its pod up here long after the create put it. Such a remainder is found by find but is
// no longer the user's listing (list answers nothing); it is not counted against the limits (there
// is at most one device for each pod with records), and it goes once its pods have no records
// left or a new listing of its user replaces it.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <list>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "dsx/hostbridge/device.hpp"

namespace dsx {

class DeviceCache {
 public:
  // A user who lists their pods every few seconds keeps their listing; thousands of users fit.
  static constexpr size_t kMaxListings = 4096;
  static constexpr size_t kMaxBytes = size_t{4} << 20;

  struct Limits {
    size_t listings = kMaxListings;
    size_t bytes = kMaxBytes;                  // of the listings' devices, their texts included
    std::chrono::steady_clock::duration keep;  // Timings::deviceListingKept
  };
  // The (user id, serial number) of every pod that has a record. It must not call the cache.
  using PodsWithRecords = std::function<std::set<std::pair<std::string, std::string>>()>;

  DeviceCache(Limits limits, PodsWithRecords podsWithRecords);

  // The pod with this serial number in the user's last listing, or nullopt.
  std::optional<Device> find(const std::string& userID, const std::string& serialNumber);
  // The user's last listing (empty when there is none).
  std::vector<Device> list(const std::string& userID);
  // Replaces the user's listing (an empty one removes it), then lets go of what is beyond the
  // limits or unused for too long; never of the listing just put.
  void put(const std::string& userID, std::vector<Device> devices);

  // The users with an entry, listings and remainders alike.
  size_t size() const;

 private:
  using Clock = std::chrono::steady_clock;
  using Pods = std::set<std::pair<std::string, std::string>>;
  struct Entry {
    std::vector<Device> devices;
    size_t bytes = 0;
    Clock::time_point used;
    bool remainder = false;                  // only the pods with records are left
    std::list<std::string>::iterator order;  // its place in order_ (listings only)
  };
  using Entries = std::map<std::string, Entry>;

  // Marks the entry used now: last in order_.
  void touchLocked(Entries::iterator it, Clock::time_point now);
  // Removes the entry, or keeps of it only the pods with records; mu_ held.
  void letGoLocked(Entries::iterator it, const Pods& pods);
  // What put must let go of: whether a look is due, and whether the limits are passed; mu_ held.
  bool lookDueLocked(Clock::time_point now) const;
  bool overLimitsLocked() const;

  const Limits limits_;
  const PodsWithRecords podsWithRecords_;

  mutable std::mutex mu_;  // guards everything below
  Entries entries_;
  std::list<std::string> order_;  // the listings (not remainders), least recently used first
  size_t bytes_ = 0;              // of the listings in order_
  Clock::time_point lastLook_;    // the last look for unused entries
};

}  // namespace dsx
