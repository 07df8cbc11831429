/*
 * Keeps the set of held pod keys under one mutex. lock waits on a condition variable until all its
 * keys are free and tryLock gives up at once; both hand out a Held, whose destructor returns the
 * keys and wakes the waiters.
 */
#include "dsx/deployments/pod_locks.hpp"

#include <algorithm>

namespace dsx {

PodLocks::Held::~Held() {
  // A moved-from Held has a null owner, so the keys are released once, by the Held that took them
  // over.
  if (owner_) owner_->release(keys_);
}

Result<PodLocks::Held> PodLocks::lock(const Context& ctx, const std::string& userID,
                                      const std::vector<std::string>& serialNumbers) {
  std::vector<std::string> keys;
  for (const auto& serial : serialNumbers)
    keys.push_back(key(userID, serial));
  std::sort(keys.begin(), keys.end());
  keys.erase(std::unique(keys.begin(), keys.end()), keys.end());

  // Wake this waiter when the context ends; the lock orders the wake-up after the wait began.
  auto reg = ctx.onDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  auto free = [&] {
    return std::ranges::none_of(keys, [&](const auto& k) { return held_.contains(k); });
  };
  cv_.wait(lock, [&] { return free() || ctx.done(); });
  // The wait also ends with the context, so the keys are tested again: if they came free at that
  // same moment, the lock is still granted.
  if (!free()) return fail(*ctx.err());
  held_.insert(keys.begin(), keys.end());
  return Held(this, std::move(keys));
}

std::optional<PodLocks::Held> PodLocks::tryLock(const std::string& userID,
                                                const std::string& serialNumber) {
  std::string k = key(userID, serialNumber);
  std::lock_guard lock(mu_);
  if (!held_.insert(k).second) return std::nullopt;
  return Held(this, {std::move(k)});
}

std::string PodLocks::key(const std::string& userID, const std::string& serialNumber) {
  return userID + '\n' + serialNumber;  // '\n' occurs in neither a user id nor a serial
}

void PodLocks::release(const std::vector<std::string>& keys) {
  {
    std::lock_guard lock(mu_);
    for (const auto& k : keys)
      held_.erase(k);
  }
  // Waiters want different pods, so all are woken; waking just one could pick a waiter whose pods
  // are still held.
  cv_.notify_all();
}

}  // namespace dsx
