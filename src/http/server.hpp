// Server: the HTTP/1.1 transport on Boost.Beast.
//
// Connections are read and written asynchronously by a few I/O threads. A request whose handler
// is known not to block (the `quick` predicate: health, the landing page, redirects, preflight)
// and that has no body is handled right on the I/O thread; every other request is handed, with
// its connection, to a thread of its own, where the handler may block on the host bridge or on a
// lock and read its body as a stream. The connection returns to the I/O threads afterwards.
//
// close() ends serving at once: the listener and every open connection are shut, handlers
// still running see their request Context end, and serve() returns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "http/message.hpp"

namespace dsx::http {

// Tells whether the handler for a request answers without blocking.
using QuickPredicate = std::function<bool(const Request&)>;

class Server {
 public:
  explicit Server(Handler handler, QuickPredicate quick = nullptr, int ioThreads = 2);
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
  void handlerStarted();
  void handlerEnded();

  Handler handler_;
  QuickPredicate quick_;
  int ioThreads_;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  Context ctx_;
  CancelFunc cancel_;
  std::atomic<bool> closed_{false};

  std::mutex mu_;  // guards everything below
  std::condition_variable idle_;
  std::set<int> connections_;
  int handlers_ = 0;  // handler threads running
  std::optional<dsx::Error> serveError_;
};

}  // namespace dsx::http
