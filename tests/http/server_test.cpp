// The transport: quick answers on the I/O threads and blocking handlers on their own threads,
// sharing one keep-alive connection; streamed bodies; HEAD; closing with handlers in flight.
#include "http/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <thread>

#include "support/test_support.hpp"

namespace dsx::http {
namespace {

using namespace std::chrono_literals;

// Sends one request and reads one answer whose body is bodyLength bytes long.
std::string exchange(int fd, const std::string& request, size_t bodyLength) {
  EXPECT_EQ(::write(fd, request.data(), request.size()), static_cast<ssize_t>(request.size()));
  std::string got;
  char buf[4096];
  while (true) {
    auto end = got.find("\r\n\r\n");
    if (end != std::string::npos && got.size() >= end + 4 + bodyLength) break;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, n);
  }
  return got;
}

struct TransportTest : ::testing::Test {
  std::atomic<int> slowCalls{0};
  Handler handler = [this](Request& req, Response& res) {
    if (req.path() == "/slow") {
      ++slowCalls;
      std::this_thread::sleep_for(20ms);
    }
    if (req.path() == "/count") {
      // Reads the body piece by piece without keeping it.
      size_t total = 0;
      char buf[1000];
      while (auto n = req.readSome(buf, sizeof buf)) {
        if (*n == 0) break;
        total += *n;
      }
      res.body() = std::to_string(total);
      return;
    }
    if (req.path() == "/wait") {
      req.context().wait();  // ends when the server closes
      res.body() = "ended";
      return;
    }
    res.body() = "ok";
  };
  QuickPredicate quick = [](const Request& req) { return req.path() == "/quick"; };
};

TEST_F(TransportTest, QuickAndBlockingRequestsShareAKeepAliveConnection) {
  testing::TestServer server(handler, quick);
  int fd = testing::connectLoopback(server.port());
  for (const char* path : {"/quick", "/slow", "/quick", "/slow", "/quick"}) {
    std::string reply =
        exchange(fd, std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n", 2);
    EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << path << ": " << reply;
    EXPECT_TRUE(reply.ends_with("\r\n\r\nok")) << path;
  }
  std::string head = exchange(fd, "HEAD /quick HTTP/1.1\r\nHost: x\r\n\r\n", 0);
  EXPECT_NE(head.find("Content-Length: 2\r\n"), std::string::npos) << head;
  EXPECT_TRUE(head.ends_with("\r\n\r\n")) << "no body after a HEAD answer";
  ::close(fd);
  EXPECT_EQ(slowCalls, 2);
}

TEST_F(TransportTest, BodiesAreStreamedAndAnUnreadBodyEndsTheConnection) {
  testing::TestServer server(handler, quick);
  std::string big(3 << 20, 'x');
  auto counted = testing::httpRequest("POST", server.url("/count"), big);
  EXPECT_EQ(counted.body, std::to_string(big.size()));

  // The handler of /slow never reads the body: the answer closes the connection.
  int fd = testing::connectLoopback(server.port());
  std::string req =
      "POST /slow HTTP/1.1\r\nHost: x\r\nContent-Length: 5000000\r\n\r\n" + std::string(1000, 'y');
  std::string reply = exchange(fd, req, 2);
  EXPECT_NE(reply.find("Connection: close"), std::string::npos) << reply;
  ::close(fd);
}

TEST_F(TransportTest, CloseEndsHandlersInFlightAndIdleConnections) {
  auto server = std::make_unique<testing::TestServer>(handler, quick);
  int idle = testing::connectLoopback(server->port());
  int waiting = testing::connectLoopback(server->port());
  std::string req = "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::write(waiting, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  std::this_thread::sleep_for(100ms);
  auto start = std::chrono::steady_clock::now();
  server.reset();  // close, then wait for the handler thread
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  char c;
  EXPECT_EQ(::read(waiting, &c, 1), 0) << "a connection whose handler ran is closed too";
  ::close(waiting);
  EXPECT_EQ(::read(idle, &c, 1), 0) << "idle connection was closed";
  ::close(idle);
}

}  // namespace
}  // namespace dsx::http
