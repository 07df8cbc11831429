// Event streams never take the connections that requests need: with the streams at their limit
// and every other connection held by clients that send nothing, health, a list and a create
// still answer. The service runs as a process of its own with a low descriptor limit (64: 32
// connections, so at most 16 streams).
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "e2e/e2e_support.hpp"
#include "e2e/service_process.hpp"

// A namespace of its own: the test binary compiles its files in unity batches.
namespace dsx::stream_limits {
namespace {

using namespace std::chrono_literals;
using testing::ServiceProcess;

// The status line of a stream opened by hand; the socket stays open in fd.
std::string openStream(uint16_t port, const std::string& user, int& fd) {
  const std::string request =
      "GET /api/v1/deployments/events HTTP/1.1\r\nHost: x\r\nX-QV-User-ID: " + user + "\r\n\r\n";
  fd = testing::connectLoopback(port);
  if (::send(fd, request.data(), request.size(), MSG_NOSIGNAL) != ssize_t(request.size()))
    return "";
  std::string got;
  char buf[4096];
  while (got.find("\r\n") == std::string::npos) {
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    got.append(buf, size_t(n));
  }
  return got.substr(0, got.find("\r\n"));
}

TEST(StreamLimits, StreamsAtTheirLimitLeaveRoomForRequests) {
  testing::TempDir data, drive;
  sim::Scenario scenario = sim::defaultScenario();
  testing::installModel(scenario.Users[0].Pods[1]);
  auto simulator = sim::Simulator::start(
      scenario, {.drive = drive.path(), .speed = 50, .podNetwork = testing::processPodNetwork()});
  ASSERT_TRUE(simulator) << simulator.error().text();
  ServiceProcess service(data.path(), (*simulator)->url(), drive.path(), "",
                         /*descriptorLimit=*/64);
  ASSERT_TRUE(testing::waitForPort(service.port, 20s)) << service.proc.stderrText();

  // Three users ask for eight streams each: sixteen open, the rest are refused.
  std::vector<int> open;
  int refused = 0;
  for (const char* user : {"demo", "viewer-1", "viewer-2"}) {
    for (int i = 0; i < 8; ++i) {
      int fd = -1;
      const std::string status = openStream(service.port, user, fd);
      if (status.starts_with("HTTP/1.1 200")) {
        open.push_back(fd);
        continue;
      }
      EXPECT_TRUE(status.starts_with("HTTP/1.1 429")) << status;
      ++refused;
      ::close(fd);
    }
  }
  EXPECT_EQ(open.size(), 16u);
  EXPECT_EQ(refused, 8);
  // Every other connection the service allows, and more, held by clients that send nothing.
  std::vector<int> idle;
  for (int i = 0; i < 40; ++i)
    idle.push_back(testing::connectLoopback(service.port));
  std::this_thread::sleep_for(300ms);

  // A bound far beyond the usual latency (the benchmark measures it), far below the header
  // read time-out that would otherwise free a connection.
  auto timed = [&](const std::string& method, const std::string& path, const std::string& body) {
    const auto start = SteadyClock::now();
    auto r = service.call(method, path, body);
    EXPECT_LT(SteadyClock::now() - start, 5s) << method << " " << path;
    return r;
  };
  EXPECT_EQ(timed("GET", "/api/v1/health", "").status, 200);
  EXPECT_EQ(timed("GET", "/api/v1/deployments", "").status, 200);
  auto created = timed("POST", "/api/v1/deployments", R"({"serialNumber":"THOR-SIM-0002"})");
  EXPECT_EQ(created.status, 202) << created.body;

  for (int fd : open)
    ::close(fd);
  for (int fd : idle)
    ::close(fd);
}

}  // namespace
}  // namespace dsx::stream_limits
