// RequestLog: the host calls the simulator has received, oldest first.
//
// Every request under /model-host/v1 is logged on arrival, before any fault rule applies, so a
// test can tell which calls the service made even when a fault made one hang or fail (a cancel
// request sent after the service stopped waiting, a poll that must not have happened). The log
// keeps the newest kMaxLoggedRequests entries.
#pragma once

#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "core/json.hpp"

namespace dsx::sim {

inline constexpr size_t kMaxLoggedRequests = 10000;

struct LoggedRequest {
  std::string Method;
  std::string Path;  // decoded, as fault rules see it
  std::string User;  // the X-QV-User-ID header, empty without one

  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("method", &LoggedRequest::Method),
                           json::field("path", &LoggedRequest::Path),
                           json::omitEmpty("user", &LoggedRequest::User));
  }
};

class RequestLog {
 public:
  void record(LoggedRequest r);
  std::vector<LoggedRequest> entries() const;
  // How many requests were recorded since the start, the ones no longer kept included.
  uint64_t recorded() const;
  // How many logged requests have this method and path.
  size_t count(const std::string& method, const std::string& path) const;

 private:
  mutable std::mutex mu_;
  std::deque<LoggedRequest> entries_;
  uint64_t recorded_ = 0;
};

}  // namespace dsx::sim
