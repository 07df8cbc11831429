// The record event stream: the time from a record change to its event at a connected client, with
// 100 streams open (8 for each of 13 users, the service's limit per user; every change renames
// each user's record, so it goes to all of them), measured at every client. Reported as p50_us
// and p99_us over all clients and changes; each change is a rename (a change that is never
// coalesced), made the way the endpoints make it.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "bench_support.hpp"
#include "dsx/server.hpp"
#include "support/rig.hpp"

namespace {

using namespace dsx;
using Clock = std::chrono::steady_clock;

using dsx::bench::tempDir;

int openStream(uint16_t port, const std::string& user) {
  const int fd = dsx::bench::connectLoopback(port);
  if (fd < 0) return -1;
  std::string request = "GET /api/v1/deployments/events HTTP/1.1\r\nHost: x\r\nX-QV-User-ID: ";
  request.append(user).append("\r\n\r\n");
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  return fd;
}

// Reads every socket until each has shown marker; the arrival time at each.
bool awaitEverywhere(const std::vector<int>& fds, std::vector<std::string>& buffers,
                     const std::string& marker, std::vector<Clock::time_point>& arrived) {
  std::vector<bool> seen(fds.size(), false);
  size_t left = fds.size();
  std::vector<pollfd> polls(fds.size());
  const auto until = Clock::now() + std::chrono::seconds(10);
  char buf[65536];
  while (left > 0 && Clock::now() < until) {
    for (size_t i = 0; i < fds.size(); ++i)
      polls[i] = {.fd = seen[i] ? -1 : fds[i], .events = POLLIN, .revents = 0};
    if (::poll(polls.data(), polls.size(), 1000) <= 0) continue;
    const auto now = Clock::now();
    for (size_t i = 0; i < fds.size(); ++i) {
      if (!(polls[i].revents & POLLIN)) continue;
      ssize_t n = ::recv(fds[i], buf, sizeof buf, 0);
      if (n <= 0) return false;
      buffers[i].append(buf, size_t(n));
      if (buffers[i].find(marker) != std::string::npos) {
        seen[i] = true;
        arrived[i] = now;
        buffers[i].clear();
        --left;
      } else if (buffers[i].size() > marker.size()) {
        buffers[i].erase(0, buffers[i].size() - marker.size());
      }
    }
  }
  return left == 0;
}

void BM_ChangeToEventWithHundredStreams(benchmark::State& state) {
  constexpr int kStreams = 100;
  // The service allows a user 8 streams: 13 users, each with a record that every change renames.
  constexpr int kStreamsPerUser = 8;
  constexpr int kUsers = (kStreams + kStreamsPerUser - 1) / kStreamsPerUser;
  auto userOf = [](int stream) { return "bench-" + std::to_string(stream / kStreamsPerUser); };
  // The service alone, its host bridge nowhere: the records are put straight into its store.
  testing::Rig rig;
  if (auto st = rig.startService("http://127.0.0.1:9", tempDir("dsx-event-bench-data")); !st) {
    state.SkipWithError(st.error().text().c_str());
    return;
  }
  Server& s = *rig.service;
  s.records().edit([&](RecordStore& store) {
    for (int u = 0; u < kUsers; ++u) {
      auto r = std::make_shared<DeploymentRecord>(newDeploymentRecord(s.apiKey()));
      r->ID = "rec-" + std::to_string(u);
      r->UserID = userOf(u * kStreamsPerUser);
      r->SerialNumber = "POD-1";
      r->Status = kStatusSucceeded;
      r->Stage = kStageCompleted;
      r->StartedAt = Time::now();
      store.records()[r->ID] = r;
    }
  });

  std::vector<int> fds;
  for (int i = 0; i < kStreams; ++i)
    fds.push_back(openStream(rig.http->port(), userOf(i)));
  std::vector<std::string> buffers(fds.size());
  std::vector<Clock::time_point> arrived(fds.size());
  // Every stream has sent its snapshot of its user's record.
  if (!awaitEverywhere(fds, buffers, "\"rec-", arrived)) state.SkipWithError("streams");

  std::vector<double> micros;
  int n = 0;
  for (auto _ : state) {
    const std::string name = "pod-" + std::to_string(++n);
    const auto changed = Clock::now();
    s.records().edit([&](RecordStore& store) {
      for (int u = 0; u < kUsers; ++u)
        store.find("rec-" + std::to_string(u))->DeviceName = name;
    });
    if (!awaitEverywhere(fds, buffers, "\"" + name + "\"", arrived)) {
      state.SkipWithError("an event did not arrive");
      break;
    }
    for (auto at : arrived)
      micros.push_back(std::chrono::duration<double, std::micro>(at - changed).count());
  }
  if (!micros.empty()) {
    state.counters["p50_us"] = bench::percentile(micros, 0.50);
    state.counters["p99_us"] = bench::percentile(micros, 0.99);
    state.counters["max_us"] = bench::percentile(micros, 1);
  }
  for (int fd : fds)
    ::close(fd);
}
BENCHMARK(BM_ChangeToEventWithHundredStreams)->Iterations(500)->Unit(benchmark::kMicrosecond);

}  // namespace
