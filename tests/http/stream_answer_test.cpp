// Streamed answers (Response::stream): the I/O threads write each piece the source gives as a
// chunk when it wakes them, ask for a keep-alive when it is quiet, and close the source once when
// it completes, when the client goes away (whichever way it goes) and when the server closes; the
// handler's thread is free as soon as it returns.
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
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
    l.answerWrite = 1s;  // a client gone silent is found within a second of a keep-alive
    l.maxHandlers = 1;   // an open stream must not hold the only handler slot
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

// A connection to /stream read up to its first keep-alive.
int openQuietStream(uint16_t port) {
  int fd = testing::connectLoopback(port);
  const std::string request = "GET /stream HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  std::string got;
  EXPECT_TRUE(readUntil(fd, got, "ka")) << got;
  return fd;
}

// However a client goes, its stream ends: it closes its end, it resets the connection, or it shuts
// its socket down both ways and keeps the descriptor (as a client library does whose response
// object still holds it after its connection object was closed).
TEST_F(StreamAnswerTest, AClientThatGoesEndsItsStreamWhicheverWayItGoes) {
  const struct {
    const char* way;
    void (*go)(int fd);
    bool keepsDescriptor;
  } ways[] = {
      {"closes its end", [](int fd) { ::shutdown(fd, SHUT_WR); }, true},
      {"resets the connection",
       [](int fd) {
         const linger abort{.l_onoff = 1, .l_linger = 0};
         ::setsockopt(fd, SOL_SOCKET, SO_LINGER, &abort, sizeof abort);
         ::close(fd);
       },
       false},
      {"shuts down both ways and holds the descriptor", [](int fd) { ::shutdown(fd, SHUT_RDWR); },
       true},
  };
  for (const auto& w : ways) {
    const int closed = source->closed;
    const int fd = openQuietStream(server->port());
    w.go(fd);
    EXPECT_TRUE(eventually([&] { return source->closed == closed + 1; })) << w.way;
    if (w.keepsDescriptor) ::close(fd);
  }
}

// A client gone silent (its machine off, its link cut) neither closes nor resets: here every
// packet from it is dropped, and its stream still ends once a keep-alive goes unacknowledged for
// answerWrite. The drop is an nftables rule in a network namespace that the test runs in by
// itself, started again there; it needs root, unshare, ip and nft (CI has them), else it is
// skipped.
TEST_F(StreamAnswerTest, AClientGoneSilentEndsItsStream) {
  if (!std::getenv("DSX_TEST_OWN_NETWORK")) {
    int found = -1;
    testing::commandOutput("command -v unshare && command -v ip && command -v nft", &found);
    if (::geteuid() != 0 || found != 0) GTEST_SKIP() << "needs root, unshare, ip and nft";
    const auto* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const std::string self = std::filesystem::read_symlink("/proc/self/exe");
    int status = -1;
    const std::string printed = testing::commandOutput(
        "DSX_TEST_OWN_NETWORK=1 unshare --net sh -c 'ip link set lo up && exec \"$0\" \"$@\"' '" +
            self + "' --gtest_filter=" + test->test_suite_name() + "." + test->name() + " 2>&1",
        &status);
    EXPECT_EQ(status, 0) << printed;
    return;
  }
  const int fd = openQuietStream(server->port());
  sockaddr_in client{};
  socklen_t size = sizeof client;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&client), &size), 0);
  int dropped = -1;
  const std::string nft = testing::commandOutput(
      "nft add table inet silence && "
      "nft add chain inet silence out '{ type filter hook output priority 0; }' && "
      "nft add rule inet silence out tcp sport " +
          std::to_string(ntohs(client.sin_port)) + " drop 2>&1",
      &dropped);
  ASSERT_EQ(dropped, 0) << nft;
  EXPECT_TRUE(eventually([&] { return source->closed == 1; }));
  ::close(fd);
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
