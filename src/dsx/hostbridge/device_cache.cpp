/*
 * Remembers each user's device listing within limits on age, number and bytes. Full listings stand
 * in order_ from least to most recently used and count in bytes_; one that is let go shrinks to a
 * remainder holding only pods with records, outside both. The shrinking happens in put, which
 * releases the mutex while it asks for those pods. Methods ending in Locked need mu_ held.
 */
#include "dsx/hostbridge/device_cache.hpp"

namespace dsx {

namespace {

// What a listing holds on to: its devices with their texts, and the user id it is kept under.
size_t bytesOf(const std::string& userID, const std::vector<Device>& devices) {
  size_t bytes = userID.size();
  for (const auto& d : devices) {
    bytes += sizeof(Device) + d.SerialNumber.size() + d.Name.size() + d.Model.size() + d.IP.size() +
             d.LastError.size();
  }
  return bytes;
}

}  // namespace

DeviceCache::DeviceCache(Limits limits, PodsWithRecords podsWithRecords)
    : limits_(limits), podsWithRecords_(std::move(podsWithRecords)), lastLook_(Clock::now()) {}

std::optional<Device> DeviceCache::find(const std::string& userID,
                                        const std::string& serialNumber) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(userID);
  if (it == entries_.end()) return std::nullopt;
  for (const auto& d : it->second.devices) {
    if (d.SerialNumber != serialNumber) continue;
    // Only a hit counts as use; a remainder can be hit too.
    touchLocked(it, Clock::now());
    return d;
  }
  return std::nullopt;
}

std::vector<Device> DeviceCache::list(const std::string& userID) {
  std::lock_guard lock(mu_);
  auto it = entries_.find(userID);
  // A remainder is no longer the whole listing, so it is answered like an unknown user.
  if (it == entries_.end() || it->second.remainder) return {};
  touchLocked(it, Clock::now());
  return it->second.devices;
}

void DeviceCache::put(const std::string& userID, std::vector<Device> devices) {
  const auto now = Clock::now();
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(userID); it != entries_.end()) {
      // A remainder has already left bytes_ and order_; taking it out again would corrupt both.
      if (!it->second.remainder) {
        bytes_ -= it->second.bytes;
        order_.erase(it->second.order);
      }
      entries_.erase(it);
    }
    if (!devices.empty()) {
      Entry& e = entries_[userID];
      // Measured before the move, which leaves the vector without its devices.
      e.bytes = bytesOf(userID, devices);
      e.devices = std::move(devices);
      e.used = now;
      e.order = order_.insert(order_.end(), userID);
      bytes_ += e.bytes;
    }
    if (!lookDueLocked(now) && !overLimitsLocked()) return;
  }
  // Asked outside the lock: it reads the records.
  const Pods pods = podsWithRecords_();
  std::lock_guard lock(mu_);
  // Checked again because another put may have done the look while the mutex was free.
  if (lookDueLocked(now)) {
    lastLook_ = now;
    for (auto it = entries_.begin(); it != entries_.end();) {
      // Taken first, since letGoLocked may erase the entry.
      auto next = std::next(it);
      // A remainder is looked at again: its pods may have lost their records.
      if (it->second.remainder || now - it->second.used >= limits_.keep) letGoLocked(it, pods);
      it = next;
    }
  }
  // The listing just put stays whatever its size: the caller is about to look its pods up.
  while (overLimitsLocked() && order_.size() > 1) {
    letGoLocked(entries_.find(order_.front()), pods);
  }
}

size_t DeviceCache::size() const {
  std::lock_guard lock(mu_);
  return entries_.size();
}

void DeviceCache::touchLocked(Entries::iterator it, Clock::time_point now) {
  it->second.used = now;
  // splice moves the node without invalidating the stored iterator.
  if (!it->second.remainder) order_.splice(order_.end(), order_, it->second.order);
}

void DeviceCache::letGoLocked(Entries::iterator it, const Pods& pods) {
  const std::string& userID = it->first;
  Entry& e = it->second;
  if (!e.remainder) {
    bytes_ -= e.bytes;
    order_.erase(e.order);
    e.remainder = true;
  }
  std::erase_if(e.devices, [&](const Device& d) {
    return !pods.contains({userID, d.SerialNumber});
  });
  // Erasing ends the life of userID and e, so neither may be used afterwards.
  if (e.devices.empty()) {
    entries_.erase(it);
  } else {
    e.bytes = bytesOf(userID, e.devices);
  }
}

bool DeviceCache::lookDueLocked(Clock::time_point now) const {
  // With keep at 60 minutes a look is due every 30, but it happens only when a put comes.
  return now - lastLook_ >= limits_.keep / 2;
}

bool DeviceCache::overLimitsLocked() const {
  return order_.size() > limits_.listings || bytes_ > limits_.bytes;
}

}  // namespace dsx
