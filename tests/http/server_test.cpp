// The transport: quick answers on the I/O threads and blocking handlers on the handler threads,
// sharing one keep-alive connection; the handler threads kept, grown to the cap and let go;
// streamed bodies; HEAD; closing with handlers in flight.
#include "http/server.hpp"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <mutex>
#include <stdexcept>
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

// Waits until no handler runs (a handler's thread is idle a moment after its answer is out).
void waitUntilNoHandlerRuns(const testing::TestServer& server) {
  for (int i = 0; i < 1000 && server.handlerThreads().busy > 0; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server.handlerThreads().busy, 0u);
}

// The threads of this process now.
// The threads of this process. A sanitizer's runtime starts a thread of its own at the first
// thread the process creates, so one is created and joined before the first count.
size_t processThreads() {
  static const bool runtimeThreadsStarted = [] {
    std::thread([] {}).join();
    return true;
  }();
  (void)runtimeThreadsStarted;
  size_t n = 0;
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/task"))
    ++n;
  return n;
}

struct TransportTest : ::testing::Test {
  std::atomic<int> slowCalls{0};
  std::atomic<int> blocked{0};
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool gateOpen = false;
  void openGate() {
    {
      std::lock_guard lock(gateMu);
      gateOpen = true;
    }
    gateCv.notify_all();
  }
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
    if (req.path() == "/block") {
      ++blocked;
      std::unique_lock lock(gateMu);
      gateCv.wait(lock, [&] { return gateOpen; });
      res.body() = "ok";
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
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  char c;
  EXPECT_EQ(::read(waiting, &c, 1), 0) << "a connection whose handler ran is closed too";
  ::close(waiting);
  EXPECT_EQ(::read(idle, &c, 1), 0) << "idle connection was closed";
  ::close(idle);
}

// Reads until the peer closes; false if it has not closed within the bound.
bool closedWithin(int fd, std::chrono::seconds bound) {
  timeval tv{.tv_sec = static_cast<time_t>(bound.count()), .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[4096];
  while (true) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n == 0) return true;
    if (n < 0) return errno == ECONNRESET;
  }
}

TEST_F(TransportTest, SlowHeadersAndBodiesAreCutOffWhileOthersAreServed) {
  testing::TestServer server(handler, quick, {.headerRead = 300ms, .bodyRead = 300ms});
  int slowHeader = testing::connectLoopback(server.port());
  std::string partial = "GET /slow HTTP/1.1\r\nHost:";
  ASSERT_EQ(::write(slowHeader, partial.data(), partial.size()), ssize_t(partial.size()));
  int slowBody = testing::connectLoopback(server.port());
  std::string shortBody = "POST /count HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\n12345";
  ASSERT_EQ(::write(slowBody, shortBody.data(), shortBody.size()), ssize_t(shortBody.size()));

  // Others are served all along.
  for (const char* path : {"/quick", "/slow"}) {
    auto r = testing::httpRequest("GET", server.url(path));
    EXPECT_EQ(r.status, 200) << path;
  }
  EXPECT_TRUE(closedWithin(slowHeader, 20s)) << "a header that never ends is dropped";
  EXPECT_TRUE(closedWithin(slowBody, 20s)) << "a body that never ends ends the connection";
  ::close(slowHeader);
  ::close(slowBody);
  EXPECT_EQ(testing::httpRequest("GET", server.url("/slow")).status, 200);
}

TEST_F(TransportTest, RequestsBeyondTheCapAreAnsweredBusyAtOnce) {
  testing::TestServer server(handler, quick,
                             {.headerRead = 30s, .bodyRead = 30s, .maxHandlers = 2});
  std::vector<std::thread> holders;
  std::vector<testing::HttpResult> held(2);
  for (int i = 0; i < 2; ++i) {
    holders.emplace_back([&, i] { held[i] = testing::httpRequest("GET", server.url("/block")); });
  }
  for (int i = 0; i < 2000 && blocked < 2; ++i)
    std::this_thread::sleep_for(5ms);
  EXPECT_EQ(blocked, 2);

  auto busy = testing::httpRequest("GET", server.url("/slow"));
  EXPECT_EQ(busy.status, 503);
  EXPECT_EQ(busy.headers["content-type"], "application/json");
  EXPECT_EQ(busy.body, R"({"error":"too many requests are being handled; try again shortly"})");
  EXPECT_EQ(testing::httpRequest("GET", server.url("/quick")).status, 200) << "quick routes go on";

  openGate();
  for (auto& t : holders)
    t.join();
  EXPECT_EQ(held[0].status, 200);
  EXPECT_EQ(held[1].status, 200);
  // The slots free up as handlers end (their threads may need a moment to leave).
  long status = 0;
  for (int i = 0; i < 200 && status != 200; ++i) {
    status = testing::httpRequest("GET", server.url("/slow")).status;
    if (status != 200) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, 200);
  EXPECT_EQ(server.handlerThreads().started, 2u) << "one thread per slot, the busy one refused";
}

// Handler threads are kept: requests one after another, on one connection or on many, and a few
// clients at once, are served by as many threads as ran handlers at the same time.
TEST_F(TransportTest, HandlerThreadsServeRequestAfterRequest) {
  testing::TestServer server(handler, quick);
  int fd = testing::connectLoopback(server.port());
  for (int i = 0; i < 50; ++i) {
    std::string reply = exchange(fd, "GET /x HTTP/1.1\r\nHost: x\r\n\r\n", 2);
    ASSERT_TRUE(reply.ends_with("\r\n\r\nok")) << reply;
    waitUntilNoHandlerRuns(server);
    ASSERT_EQ(testing::httpRequest("GET", server.url("/x")).status, 200);
    waitUntilNoHandlerRuns(server);
  }
  ::close(fd);
  EXPECT_EQ(server.handlerThreads().started, 1u);

  constexpr int kClients = 4;
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int c = 0; c < kClients; ++c) {
    clients.emplace_back([&] {
      for (int i = 0; i < 50; ++i)
        ok += testing::httpRequest("GET", server.url("/x")).status == 200;
    });
  }
  for (auto& t : clients)
    t.join();
  EXPECT_EQ(ok, kClients * 50);
  // Not one per request: a client's next request may come before the thread of its last has
  // gone back to wait, so a few more than one per client may be started.
  EXPECT_LE(server.handlerThreads().started, 1u + 4 * kClients);
}

// Threads idle for handlerIdle end. The thread idle the shortest takes the next request, so under
// a light load the ones a burst left end too, and a request after they all ended gets a new one.
TEST_F(TransportTest, IdleHandlerThreadsEnd) {
  testing::TestServer server(handler, quick,
                             {.headerRead = 30s, .bodyRead = 30s, .handlerIdle = 1s});
  std::vector<std::thread> burst;
  for (int i = 0; i < 3; ++i)
    burst.emplace_back(
        [&] { EXPECT_EQ(testing::httpRequest("GET", server.url("/block")).status, 200); });
  for (int i = 0; i < 2000 && blocked < 3; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(blocked, 3);
  openGate();
  for (auto& t : burst)
    t.join();
  waitUntilNoHandlerRuns(server);
  EXPECT_EQ(server.handlerThreads().threads, 3u);

  // A light load, one request every 50 ms for two seconds: one thread serves it.
  for (int i = 0; i < 40; ++i) {
    ASSERT_EQ(testing::httpRequest("GET", server.url("/x")).status, 200);
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(server.handlerThreads().threads, 1u);
  EXPECT_EQ(server.handlerThreads().started, 3u);

  for (int i = 0; i < 1000 && server.handlerThreads().threads > 0; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(server.handlerThreads().threads, 0u);
  EXPECT_EQ(testing::httpRequest("GET", server.url("/x")).status, 200);
  EXPECT_EQ(server.handlerThreads().started, 4u);
}

// Closing waits for a handler that blocks without looking at its Context, and joins it and the
// idle threads: no thread of the server outlives it.
TEST_F(TransportTest, ClosingJoinsHandlersThatBlockAndIdleThreads) {
  std::mutex mu;
  std::condition_variable cv;
  int holding = 0;
  int released = 0;  // "/hold/N" returns once released reaches N
  int returned = 0;
  Handler hold = [&](Request& req, Response& res) {
    const int n = std::stoi(std::string(req.path().substr(std::string_view("/hold/").size())));
    std::unique_lock lock(mu);
    ++holding;
    cv.notify_all();
    cv.wait(lock, [&] { return released >= n; });
    ++returned;
    res.body() = "ok";
  };
  auto release = [&](int n) {
    std::lock_guard lock(mu);
    released = n;
    cv.notify_all();
  };
  const size_t threadsBefore = processThreads();
  auto server = std::make_unique<testing::TestServer>(
      hold, quick, ServerLimits{.headerRead = 30s, .bodyRead = 30s, .handlerIdle = 24h});
  std::vector<int> clients;
  for (const char* path : {"/hold/1", "/hold/2"}) {
    clients.push_back(testing::connectLoopback(server->port()));
    std::string req = std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
    ASSERT_EQ(::write(clients.back(), req.data(), req.size()), ssize_t(req.size()));
  }
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return holding == 2; }));
  }
  release(1);  // one thread goes idle, the other still blocks
  for (int i = 0; i < 1000 && server->handlerThreads().busy > 1; ++i)
    std::this_thread::sleep_for(5ms);
  ASSERT_EQ(server->handlerThreads().threads, 2u);

  auto closed = std::async(std::launch::async, [&] { server.reset(); });
  EXPECT_EQ(closed.wait_for(300ms), std::future_status::timeout) << "closed under a handler";
  release(2);
  ASSERT_EQ(closed.wait_for(10s), std::future_status::ready) << "an idle thread kept it open";
  closed.get();
  for (int fd : clients)
    ::close(fd);
  EXPECT_EQ(returned, 2);
  // The thread that ran the close may itself take a moment to end after its result is ready.
  for (int i = 0; i < 500 && processThreads() != threadsBefore; ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_EQ(processThreads(), threadsBefore) << "a thread of the server outlived it";
}

// A handler that throws, on a handler thread or on the I/O thread, is answered 500 with a JSON
// error; the server goes on.
TEST_F(TransportTest, AThrowingHandlerIsAnswered500) {
  Handler throwing = [this](Request& req, Response& res) {
    if (req.path().starts_with("/throw")) throw std::runtime_error("kaboom");
    handler(req, res);
  };
  QuickPredicate quickThrow = [](const Request& req) {
    return req.path() == "/quick" || req.path() == "/throw-quick";
  };
  testing::TestServer server(throwing, quickThrow);
  for (const char* path : {"/throw", "/throw-quick"}) {
    auto r = testing::httpRequest("GET", server.url(path));
    EXPECT_EQ(r.status, 500) << path;
    EXPECT_EQ(r.headers["content-type"], "application/json") << path;
    EXPECT_EQ(r.body, R"({"error":"internal error: the request could not be handled"})") << path;
  }
  EXPECT_EQ(testing::httpRequest("GET", server.url("/slow")).status, 200);
  EXPECT_EQ(testing::httpRequest("GET", server.url("/quick")).status, 200);
}

TEST_F(TransportTest, HeadersUpTo16KiBAreReadAndLargerOnesGet431) {
  testing::TestServer server(handler, quick);
  for (size_t size : {size_t{15000}, size_t{17000}, size_t{1 << 20}}) {
    int fd = testing::connectLoopback(server.port());
    std::string req =
        "GET /slow HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(size, 'b') + "\r\n\r\n";
    std::string reply = exchange(fd, req, size < 16384 ? 2 : 0);
    ::close(fd);
    if (size < 16384) {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 200 OK")) << reply.substr(0, 100);
    } else {
      EXPECT_TRUE(reply.starts_with("HTTP/1.1 431 Request Header Fields Too Large"))
          << size << ": " << reply.substr(0, 100);
      EXPECT_NE(reply.find(R"({"error":"request header too large: more than 16384 bytes"})"),
                std::string::npos)
          << reply;
    }
  }
}

// A client that goes away ends its request's Context, whether the request had a body the
// handler read first or none, on a thread that ran a handler before too.
TEST_F(TransportTest, AClientThatLeavesEndsItsRequest) {
  std::mutex mu;
  std::condition_variable cv;
  int ended = 0;
  Handler waiting = [&](Request& req, Response& res) {
    (void)req.readBody(1000);
    req.context().wait();
    {
      std::lock_guard lock(mu);
      ++ended;
    }
    cv.notify_all();
    res.body() = "late";
  };
  testing::TestServer server(waiting, quick);
  const std::string requests[] = {
      "GET /wait HTTP/1.1\r\nHost: x\r\n\r\n",
      "POST /wait HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n\r\nhello",
  };
  for (size_t i = 0; i < std::size(requests); ++i) {
    waitUntilNoHandlerRuns(server);  // the second request runs on the first one's thread
    int fd = testing::connectLoopback(server.port());
    ASSERT_EQ(::write(fd, requests[i].data(), requests[i].size()), ssize_t(requests[i].size()));
    std::this_thread::sleep_for(100ms);
    {
      std::lock_guard lock(mu);
      EXPECT_EQ(ended, int(i)) << "the request goes on while its client is there";
    }
    auto left = std::chrono::steady_clock::now();
    ::close(fd);
    std::unique_lock lock(mu);
    EXPECT_TRUE(cv.wait_for(lock, 10s, [&] { return ended == int(i) + 1; })) << requests[i];
    std::printf(
        "request ended %.1f ms after its client left\n",
        std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - left).count());
  }
  EXPECT_EQ(server.handlerThreads().started, 1u);
}

// A client that asks for a large answer and never reads it loses its connection after the
// write deadline; the handler slot is free long before that.
TEST_F(TransportTest, AClientThatStopsReadingIsCutOff) {
  Handler big = [this](Request& req, Response& res) {
    if (req.path() == "/big") {
      res.body() = std::string(32 << 20, 'z');
      return;
    }
    handler(req, res);
  };
  testing::TestServer server(
      big, quick, {.headerRead = 30s, .bodyRead = 30s, .maxHandlers = 1, .answerWrite = 1s});
  int fd = testing::connectLoopback(server.port());
  std::string req = "GET /big HTTP/1.1\r\nHost: x\r\n\r\n";
  auto sent = std::chrono::steady_clock::now();
  ASSERT_EQ(::write(fd, req.data(), req.size()), ssize_t(req.size()));
  // The only handler slot is free once the handler has returned, with its answer still unsent.
  long status = 0;
  for (int i = 0; i < 500 && status != 200; ++i) {
    status = testing::httpRequest("GET", server.url("/slow")).status;
    if (status != 200) std::this_thread::sleep_for(10ms);
  }
  EXPECT_EQ(status, 200) << "the slot stays taken";

  std::this_thread::sleep_until(sent + 3s);  // past the deadline, not having read
  size_t got = 0;
  timeval tv{.tv_sec = 20, .tv_usec = 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  char buf[65536];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0)
    got += n;
  EXPECT_TRUE(n == 0 || errno == ECONNRESET) << "read ended by " << std::strerror(errno);
  EXPECT_LT(got, size_t{32 << 20}) << "the answer was cut off";
  ::close(fd);
  EXPECT_EQ(testing::httpRequest("GET", server.url("/slow")).status, 200);
}

}  // namespace
}  // namespace dsx::http
