// DeviceCache: the pods last listed for each user, kept so that a create need not ask the host
// again for pods it has just shown, and so that a run can find its pod's LAN address. A listing
// that has not been renewed for a while is forgotten unless its user has records (whose runs may
// still look their pods up), so any number of user ids asking once leaves nothing behind.
#pragma once

#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dsx/hostbridge/device.hpp"

namespace dsx {

class DeviceCache {
 public:
  // The pod with this serial number in the user's last listing, or nullopt.
  std::optional<Device> find(const std::string& userID, const std::string& serialNumber) const;
  // The user's last listing (empty when there was none).
  std::vector<Device> list(const std::string& userID) const;
  // Replaces the user's listing.
  void put(const std::string& userID, std::vector<Device> devices);
  // Forgets the listings not renewed for keep, except those of the users with records (asked
  // only when a listing is that old). Looks at most once per keep / 2, so that it can follow
  // every put.
  void forgetStale(std::chrono::steady_clock::duration keep,
                   const std::function<std::set<std::string>()>& usersWithRecords);

 private:
  struct Listing {
    std::vector<Device> devices;
    std::chrono::steady_clock::time_point at;
  };
  mutable std::mutex mu_;
  std::map<std::string, Listing> devices_;
  std::chrono::steady_clock::time_point lastLook_{};
};

}  // namespace dsx
