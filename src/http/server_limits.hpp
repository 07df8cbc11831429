// ServerLimits: what the transport allows one caller, so that nobody can hold a thread for ever.
#pragma once

#include <chrono>
#include <cstddef>

namespace dsx::http {

struct ServerLimits {
  std::chrono::steady_clock::duration headerRead;  // from the start of a header read
  std::chrono::steady_clock::duration bodyRead;    // from the first read of a body
  size_t maxHandlers = 256;                        // requests handled on threads at once
  // After an answer given before the request's body was read: how long what the client still
  // sends is read and dropped before the connection closes (see Server).
  std::chrono::steady_clock::duration lingerClose = std::chrono::seconds(2);
};

}  // namespace dsx::http
