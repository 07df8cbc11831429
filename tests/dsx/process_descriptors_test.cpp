// The built executable at its descriptor limit: many clients that open a connection and send
// half a request neither lock others out nor make the service spin, and leave nothing behind.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

#include "support/test_support.hpp"

namespace dsx {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempDir;

size_t openDescriptors(pid_t pid) {
  std::error_code ec;
  size_t n = 0;
  for (auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec);
       !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
    ++n;
  return n;
}

// The CPU time (user and system) the process has used, in seconds.
double cpuSeconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // The fields after the command name, which is in parentheses and may hold spaces.
  std::istringstream rest(text.substr(text.rfind(')') + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && rest >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return double(utime + stime) / double(::sysconf(_SC_CLK_TCK));
}

double millisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

void halfOpenConnectionsBeyondTheLimit(bool loweredWhileRunning) {
  constexpr int kLimit = 256;
  constexpr int kClients = 400;
  rlimit own{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &own), 0);
  if (own.rlim_cur < 1024 && own.rlim_max >= 1024) {
    own.rlim_cur = 1024;  // this process holds the clients' ends
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &own), 0);
  }
  if (own.rlim_cur < kClients + 64) GTEST_SKIP() << "too few descriptors for the clients";

  TempDir data;
  uint16_t port = testing::freePort();
  const std::string limitAtStart = loweredWhileRunning ? "" : "ulimit -n " + std::to_string(kLimit);
  ChildProcess proc({"/bin/sh", "-c", limitAtStart + R"(
exec "$0" "$@")",
                     DSX_BINARY, "-port", std::to_string(port), "-data-dir", data.path()},
                    {"ATRIUM_BACKEND_URL=http://127.0.0.1:1"});
  ASSERT_TRUE(testing::waitForPort(port, 20s)) << proc.stderrText();
  if (loweredWhileRunning) {
    rlimit lowered{.rlim_cur = kLimit, .rlim_max = own.rlim_max};
    ASSERT_EQ(::prlimit(proc.pid(), RLIMIT_NOFILE, &lowered, nullptr), 0);
  }
  const std::string health = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/health";
  ASSERT_EQ(testing::httpRequest("GET", health).status, 200);
  std::this_thread::sleep_for(200ms);
  size_t before = openDescriptors(proc.pid());

  std::vector<int> clients;
  std::string half = "GET /api/v1/health HTTP/1.1\r\nHost: x\r\n";
  for (int i = 0; i < kClients; ++i) {
    int fd = testing::connectLoopback(port);
    ASSERT_EQ(::write(fd, half.data(), half.size()), ssize_t(half.size()));
    clients.push_back(fd);
  }
  std::this_thread::sleep_for(500ms);
  size_t held = openDescriptors(proc.pid());

  // Health answers promptly, again and again.
  for (int i = 0; i < 3; ++i) {
    auto start = std::chrono::steady_clock::now();
    auto r = testing::httpRequest("GET", health);
    double took = millisSince(start);
    EXPECT_EQ(r.status, 200) << proc.stderrText();
    EXPECT_LT(took, 5000) << "health took " << took << " ms";
    std::printf("health answered in %.1f ms beside %d half-open connections\n", took, kClients);
  }

  // And the service sits idle meanwhile instead of spinning on its accept loop.
  double cpuBefore = cpuSeconds(proc.pid());
  std::this_thread::sleep_for(2s);
  double cpu = cpuSeconds(proc.pid()) - cpuBefore;
  EXPECT_LT(cpu, 1.0) << "CPU seconds used in 2 s";
  std::printf("descriptors: %zu at rest, %zu with the clients; %.2f s of CPU in 2 s\n", before,
              held, cpu);

  for (int fd : clients)
    ::close(fd);
  size_t after = 0;
  auto start = std::chrono::steady_clock::now();
  while (std::chrono::steady_clock::now() - start < 10s) {
    after = openDescriptors(proc.pid());
    if (after <= before) break;
    std::this_thread::sleep_for(50ms);
  }
  std::printf("descriptors: %zu %.0f ms after the clients left\n", after, millisSince(start));
  EXPECT_LE(after, before) << "every connection's descriptor is released";
  EXPECT_EQ(testing::httpRequest("GET", health).status, 200);
}

// However the limit came about: set before the start (the connection cap is derived from it) or
// lowered while the service runs (accepting then fails for want of descriptors).
TEST(Process, HalfOpenConnectionsBeyondTheDescriptorLimitLockNobodyOut) {
  for (bool loweredWhileRunning : {false, true}) {
    SCOPED_TRACE(loweredWhileRunning ? "limit lowered while running"
                                     : "limit set before the start");
    halfOpenConnectionsBeyondTheLimit(loweredWhileRunning);
  }
}

}  // namespace
}  // namespace dsx
