#include "dsx/hostbridge/device_cache.hpp"

namespace dsx {

std::optional<Device> DeviceCache::find(const std::string& userID,
                                        const std::string& serialNumber) const {
  std::lock_guard lock(mu_);
  auto user = devices_.find(userID);
  if (user == devices_.end()) return std::nullopt;
  for (const auto& d : user->second.devices) {
    if (d.SerialNumber == serialNumber) return d;
  }
  return std::nullopt;
}

std::vector<Device> DeviceCache::list(const std::string& userID) const {
  std::lock_guard lock(mu_);
  auto user = devices_.find(userID);
  return user == devices_.end() ? std::vector<Device>{} : user->second.devices;
}

void DeviceCache::put(const std::string& userID, std::vector<Device> devices) {
  std::lock_guard lock(mu_);
  devices_[userID] = {std::move(devices), std::chrono::steady_clock::now()};
}

void DeviceCache::forgetStale(std::chrono::steady_clock::duration keep,
                              const std::function<std::set<std::string>()>& usersWithRecords) {
  const auto now = std::chrono::steady_clock::now();
  std::vector<std::string> stale;
  {
    std::lock_guard lock(mu_);
    if (now - lastLook_ < keep / 2) return;
    lastLook_ = now;
    for (const auto& [user, listing] : devices_) {
      if (now - listing.at >= keep) stale.push_back(user);
    }
  }
  if (stale.empty()) return;
  // Asked outside the lock: it reads the records.
  const std::set<std::string> kept = usersWithRecords();
  std::erase_if(stale, [&](const std::string& user) { return kept.contains(user); });
  std::lock_guard lock(mu_);
  for (const auto& user : stale) {
    // Renewed meanwhile: kept.
    if (auto it = devices_.find(user); it != devices_.end() && now - it->second.at >= keep)
      devices_.erase(it);
  }
}

}  // namespace dsx
