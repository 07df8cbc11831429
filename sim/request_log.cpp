/*
 * A bounded queue and a running total, both changed and read under one mutex.
 */
#include "sim/request_log.hpp"

#include <algorithm>

namespace dsx::sim {

void RequestLog::record(LoggedRequest r) {
  std::lock_guard lock(mu_);
  entries_.push_back(std::move(r));
  ++recorded_;
  // One entry is added per call, so dropping one is enough to restore the limit; recorded_ is not
  // reduced.
  if (entries_.size() > kMaxLoggedRequests) entries_.pop_front();
}

uint64_t RequestLog::recorded() const {
  std::lock_guard lock(mu_);
  return recorded_;
}

std::vector<LoggedRequest> RequestLog::entries() const {
  std::lock_guard lock(mu_);
  // Copied while the lock is held, so the caller's list is unaffected by later requests.
  return {entries_.begin(), entries_.end()};
}

size_t RequestLog::count(const std::string& method, const std::string& path) const {
  std::lock_guard lock(mu_);
  return std::count_if(entries_.begin(), entries_.end(), [&](const LoggedRequest& r) {
    return r.Method == method && r.Path == path;
  });
}

}  // namespace dsx::sim
