// TestServer: a handler served over real HTTP on loopback by a thread of its own.
#pragma once

#include <memory>
#include <string>
#include <thread>

#include "dsx/timings.hpp"
#include "http/server.hpp"

namespace dsx::testing {

// Serves handler on 127.0.0.1 until destroyed; throws std::runtime_error when it cannot listen.
class TestServer {
 public:
  // Serves handler on 127.0.0.1:port (0: a free port).
  explicit TestServer(http::Handler handler, http::QuickPredicate quick = nullptr,
                      http::ServerLimits limits = transportLimits(Timings{}), uint16_t port = 0);
  ~TestServer();
  std::string url(const std::string& path = "") const;
  uint16_t port() const { return server_->port(); }
  http::HandlerPool::Figures handlerThreads() const { return server_->handlerThreads(); }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

}  // namespace dsx::testing
