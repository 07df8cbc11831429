#include "dsx/hostbridge/device_cache.hpp"

namespace dsx {

std::optional<Device> DeviceCache::find(const std::string& userID,
                                        const std::string& serialNumber) const {
  std::lock_guard lock(mu_);
  auto user = devices_.find(userID);
  if (user == devices_.end()) return std::nullopt;
  for (const auto& d : user->second) {
    if (d.SerialNumber == serialNumber) return d;
  }
  return std::nullopt;
}

std::vector<Device> DeviceCache::list(const std::string& userID) const {
  std::lock_guard lock(mu_);
  auto user = devices_.find(userID);
  return user == devices_.end() ? std::vector<Device>{} : user->second;
}

void DeviceCache::put(const std::string& userID, std::vector<Device> devices) {
  std::lock_guard lock(mu_);
  devices_[userID] = std::move(devices);
}

}  // namespace dsx
