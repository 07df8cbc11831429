// ServerLimits: what the transport allows one caller, so that nobody can hold a thread, a
// handler slot or the process's descriptors for ever.
#pragma once

#include <chrono>
#include <cstddef>

namespace dsx::http {

struct ServerLimits {
  std::chrono::steady_clock::duration headerRead;  // from the start of a header read
  std::chrono::steady_clock::duration bodyRead;    // from the first read of a body
  size_t maxHandlers = 256;                        // requests handled on threads at once
  // A handler thread that has had no request for this long ends (it is kept for the next one
  // until then: starting a thread per request costs more than most handlers).
  std::chrono::steady_clock::duration handlerIdle = std::chrono::seconds(10);
  // After an answer given before the request's body was read: how long what the client still
  // sends is read and dropped before the connection closes (see Server).
  std::chrono::steady_clock::duration lingerClose = std::chrono::seconds(2);
  // An answer must be taken by the client within this long of its write starting, else the
  // connection is dropped; on a streamed answer, also what was sent must be acknowledged by the
  // client's end within this long (TCP_USER_TIMEOUT).
  std::chrono::steady_clock::duration answerWrite = std::chrono::seconds(30);
  // A request header larger than this is answered 431.
  size_t maxHeaderBytes = 16 * 1024;
  // Open connections at most; 0 derives the cap from the descriptor limit (RLIMIT_NOFILE): half
  // of it, so the other half stays for files and the service's own outgoing calls.
  size_t maxConnections = 0;
  // A streamed answer (BodyStream) is asked for a keep-alive after this long without a write.
  std::chrono::steady_clock::duration streamIdle = std::chrono::seconds(15);
  // How long accepting pauses when the process or the system has no descriptor left.
  std::chrono::steady_clock::duration acceptBackoff = std::chrono::milliseconds(100);
};

// The open connections the server allows under limits: maxConnections, or half the process's
// descriptor limit (at least 16) when that is 0.
size_t connectionCap(const ServerLimits& limits);

}  // namespace dsx::http
