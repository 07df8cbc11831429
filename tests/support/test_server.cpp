/*
 * Binds in the constructor and serves on a thread, so url() and port() are good as soon as the
 * object exists.
 */
#include "support/test_server.hpp"

#include <stdexcept>

namespace dsx::testing {

TestServer::TestServer(http::Handler handler, http::QuickPredicate quick, http::ServerLimits limits,
                       uint16_t port)
    : server_(std::make_unique<http::Server>(std::move(handler), std::move(quick), limits)) {
  auto st = server_->listen("127.0.0.1", port);
  if (!st) throw std::runtime_error(st.error().text());
  thread_ = std::thread([this] { (void)server_->serve(); });
}

TestServer::~TestServer() {
  // close() must come before join(), which waits for serve() to return.
  server_->close();
  thread_.join();
  server_.reset();
}

std::string TestServer::url(const std::string& path) const {
  return "http://127.0.0.1:" + std::to_string(port()) + path;
}

}  // namespace dsx::testing
