// Server: the HTTP/1.1 transport on Boost.Beast.
//
// Connections are read and written asynchronously by a few I/O threads. A request whose handler
// is known not to block (the `quick` predicate: health, the landing page, redirects, preflight)
// and that has no body is handled right on the I/O thread; every other request is handed, with
// its connection, to a thread of its own, where the handler may block on the host bridge or on a
// lock and read its body as a stream. The connection returns to the I/O threads afterwards.
//
// Nobody can hold a thread for ever: a request header must arrive within limits.headerRead of
// the read starting (else the connection is dropped), a body within limits.bodyRead of its first
// read, and at most limits.maxHandlers requests are handled on threads at once; beyond that, and
// when a thread cannot be started, the request is answered at once (503, 500) with a JSON error.
//
// close() ends serving at once: the listener and every open connection are shut, handlers
// still running see their request Context end, and serve() returns once they have.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/task_group.hpp"
#include "http/message.hpp"
#include "http/server_limits.hpp"

namespace dsx::http {

// Tells whether the handler for a request answers without blocking.
using QuickPredicate = std::function<bool(const Request&)>;

class Server {
 public:
  Server(Handler handler, QuickPredicate quick, ServerLimits limits, int ioThreads = 2);
  ~Server();  // closes and waits for every handler thread to end

  // Binds and listens. host "" listens on every interface (IPv6 and IPv4 where possible).
  // Port 0 picks a free port; port() tells which.
  dsx::Status listen(const std::string& host, uint16_t port);
  uint16_t port() const { return port_; }

  // Serves until close(); returns an error when accepting fails for another reason.
  dsx::Status serve();
  // Shuts the listener and every open connection; may be called from any thread, more than once.
  void close();

 private:
  class Session;
  struct Impl;
  void accept();
  void track(int fd);
  void untrack(int fd);

  Handler handler_;
  QuickPredicate quick_;
  ServerLimits limits_;
  int ioThreads_;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  Context ctx_;
  CancelFunc cancel_;
  std::atomic<bool> closed_{false};

  std::mutex mu_;  // guards the two below
  std::set<int> connections_;
  std::optional<dsx::Error> serveError_;

  std::atomic<uint64_t> nextHandler_{0};
  TaskGroup handlers_;  // last: its threads are joined before anything else goes
};

}  // namespace dsx::http
