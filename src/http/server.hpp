// Server: the HTTP/1.1 transport on Boost.Beast.
//
// Every connection is served on a thread of its own with blocking reads and writes, so a handler
// may block (on the host bridge, on a lock) without holding up any other request. close() ends
// serving at once: the listener and every open connection are shut, handlers still running see
// their request Context end, and serve() returns.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "http/message.hpp"

namespace dsx::http {

class Server {
 public:
  explicit Server(Handler handler);
  ~Server();  // closes and waits for every connection thread to end

  // Binds and listens. host "" listens on every interface (IPv6 and IPv4 where possible).
  // Port 0 picks a free port; port() tells which.
  dsx::Status listen(const std::string& host, uint16_t port);
  uint16_t port() const { return port_; }

  // Accepts connections until close(); returns an error when accepting fails for another reason.
  dsx::Status serve();
  // Shuts the listener and every open connection; may be called from any thread, more than once.
  void close();

 private:
  struct Impl;
  void serveConnection(int fd);

  Handler handler_;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  Context ctx_;
  CancelFunc cancel_;
  std::atomic<bool> closed_{false};

  std::mutex mu_;  // guards connections_ and active_
  std::condition_variable idle_;
  std::set<int> connections_;
  int active_ = 0;
};

}  // namespace dsx::http
