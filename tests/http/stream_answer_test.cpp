// Streamed answers (Response::stream): the I/O threads write each piece the source gives as a
// chunk when it wakes them, ask for a keep-alive when it is quiet, and close the source once when
// it completes, when the client goes away and when the server closes; the handler's thread is
// free as soon as it returns.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "http/client.hpp"
#include "support/test_support.hpp"

namespace dsx::http {
namespace {

using namespace std::chrono_literals;

// A source that gives what the test queues, "ka" when asked for a keep-alive, and ends after
// "end".
struct QueueSource : BodyStream {
  std::mutex mu;
  std::vector<std::string> queued;
  std::function<void()> wake;
  std::atomic<int> opened{0}, closed{0};

  void push(std::string piece) {
    std::function<void()> w;
    {
      std::lock_guard lock(mu);
      queued.push_back(std::move(piece));
      w = wake;
    }
    if (w) w();
  }
  void open(std::function<void()> w) override {
    std::lock_guard lock(mu);
    wake = std::move(w);
    ++opened;
  }
  bool pull(StreamPieces& out, bool idle) override {
    std::lock_guard lock(mu);
    bool more = true;
    for (auto& piece : queued) {
      more = more && piece != "end";
      out.append(piece);
    }
    queued.clear();
    if (out.empty() && idle) out.append("ka");
    return more;
  }
  void close() override { ++closed; }
};

bool eventually(const std::function<bool()>& done) {
  for (auto until = SteadyClock::now() + 10s; SteadyClock::now() < until;
       std::this_thread::sleep_for(5ms))
    if (done()) return true;
  return done();
}

// Reads from fd until want appears (true) or the connection ends (false).
bool readUntil(int fd, std::string& got, const std::string& want) {
  char buf[4096];
  while (got.find(want) == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) return false;
    got.append(buf, size_t(n));
  }
  return true;
}

struct StreamAnswerTest : ::testing::Test {
  std::shared_ptr<QueueSource> source = std::make_shared<QueueSource>();
  ServerLimits limits = [] {
    ServerLimits l = transportLimits(Timings{});
    l.streamIdle = 50ms;
    l.maxHandlers = 1;  // an open stream must not hold the only handler slot
    return l;
  }();
  std::unique_ptr<testing::TestServer> server = std::make_unique<testing::TestServer>(
      [this](Request& req, Response& res) {
        if (req.path() == "/stream") {
          res.set(Field::content_type, "text/plain");
          res.stream = source;
          return;
        }
        res.body() = "plain";
      },
      nullptr, limits);
};

TEST_F(StreamAnswerTest, PiecesGoOutAsChunksUntilTheSourceEnds) {
  source->push("first;");
  Client client(10s);
  std::string got;
  bool pushed = false;
  ClientRequest req{.url = server->url("/stream")};
  req.sink = [&](std::string_view piece) {
    got += piece;
    // A wake from another thread (this one) while the stream waits.
    if (!pushed && got.find("first;") != std::string::npos) {
      pushed = true;
      source->push("second;");
      source->push("end");
    }
    return true;
  };
  auto r = client.send(Context(), req);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->status, 200);
  // Keep-alives may come between the pieces.
  EXPECT_NE(got.find("first;"), std::string::npos);
  EXPECT_NE(got.find("second;"), std::string::npos);
  EXPECT_TRUE(got.ends_with("end")) << got;
  EXPECT_EQ(source->opened, 1);
  EXPECT_TRUE(eventually([&] { return source->closed == 1; }));
}

TEST_F(StreamAnswerTest, QuietStreamsGetKeepAlivesAndHoldNoHandlerSlot) {
  int fd = testing::connectLoopback(server->port());
  const std::string request = "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  std::string got;
  ASSERT_TRUE(readUntil(fd, got, "Transfer-Encoding: chunked"));
  ASSERT_TRUE(readUntil(fd, got, "ka"));
  // The one handler slot is free for other requests meanwhile.
  auto plain = testing::httpRequest("GET", server->url("/other"));
  EXPECT_EQ(plain.status, 200);
  EXPECT_EQ(plain.body, "plain");

  // The client going away ends the stream: the source is closed once, and wakes after that are
  // harmless.
  ::close(fd);
  EXPECT_TRUE(eventually([&] { return source->closed == 1; }));
  source->push("late");
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(source->closed, 1);
}

TEST_F(StreamAnswerTest, ClosingTheServerEndsOpenStreams) {
  int fd = testing::connectLoopback(server->port());
  const std::string request = "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  std::string got;
  ASSERT_TRUE(readUntil(fd, got, "\r\n\r\n"));
  server.reset();  // returns only once every connection is gone
  EXPECT_EQ(source->closed, 1);
  EXPECT_FALSE(readUntil(fd, got, "never"));
  ::close(fd);
}

}  // namespace
}  // namespace dsx::http
