// DeviceCache: the pods last listed for each user, kept so that a create need not ask the host
// again for pods it has just shown, and so that a run can find its pod's LAN address.
#pragma once

#include <map>
#include <mutex>
#include <optional>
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

 private:
  mutable std::mutex mu_;
  std::map<std::string, std::vector<Device>> devices_;
};

}  // namespace dsx
