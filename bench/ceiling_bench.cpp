// Ceilings: what the service holds on to when callers push at its bounds, and whether one user's
// trouble reaches another. Each case starts the host-bridge simulator and the service
// (dsx::Server behind http::Server on loopback, with the service's own timings) in this process
// and talks to it over loopback:
//
//   Idle              resident memory after start-up.
//   Renames           1,000 renames of a record holding 2,000 log lines.
//   StalledStreams    renames of 2,000-line records: of one such record alone in the store, then
//                     of 25 users' records in turn with no stream open (the p50 alone), then with
//                     200 event streams (25 users, 8 each, a small receive buffer) that stop
//                     reading after the answer's header, for 35 s, beyond the 30 s a client has to
//                     take an answer: the p50 beside the streams, the peak during and the memory
//                     after, and how many of the streams the service closed.
//   ManyUsers         10,000 distinct user ids asking for their devices once each.
//   ManyCreators      60,000 distinct user ids without pods asking to deploy on a pod once each
//                     (each refused: not their pod), the resident memory every 10,000.
//   HungPod           every question to alice's pod hangs while 20 of her list requests wait;
//                     meanwhile bob's list and device requests, p50, p99 and 503s.
//   RecordGet         the single-record GET's p50 alone and while two other users poll /devices.
//
// The allocator is set up as the service's main sets it up (setUpAllocator).
// Resident memory (VmRSS) is that of the whole process: service, simulator and clients; the heap
// in use (mallinfo2) tells live allocations apart from free memory the allocator keeps. Each
// case reports its figures as counters and in one line; targets: RSS under 64 MiB after the
// renames, the streams and the users, flat over the creators, the renames beside the streams
// within twice their p50 alone, bob's p99 at most 100 ms with no 503. Timings are reported,
// never judged; a case fails only on a functional error (a 5xx where none is due, a refused
// stream, an answer that should have been 200). bench/run.sh runs each case in a process of its
// own, so that one case's memory does not show in the next. The service's log lines go to a file
// in the temporary folder.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include "bench_support.hpp"
#include "core/allocator.hpp"
#include "dsx/server.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "sim/simulator.hpp"
#include "support/rig.hpp"

namespace {

using namespace dsx;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using bench::percentile;

// Before any case allocates, as the service's main does first thing.
const bool kAllocatorSetUp = (setUpAllocator(), true);

constexpr int kLogLines = 2000;  // a record's log at its bound (kMaxDeploymentLogs)
constexpr int kStreamUsers = 25;
constexpr int kStreamsPerUser = 8;  // the service's limit per user
constexpr int kDoraPods = 30;
constexpr int kPollerPods = 4;

double rssMiB() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

double heapMiB() {
  const auto heap = mallinfo2();
  return double(heap.uordblks + heap.hblkhd) / (1 << 20);
}

// The memory at the end of a case: resident, heap in use, and resident again once the allocator
// has been asked to give its free memory back (malloc_trim), which tells memory still in use
// apart from memory the allocator keeps for later.
struct After {
  double rss = 0;
  double heap = 0;
  double trimmed = 0;
};

After afterFigures(benchmark::State& state) {
  After a{.rss = rssMiB(), .heap = heapMiB()};
  malloc_trim(0);
  a.trimmed = rssMiB();
  state.counters["rss_MiB"] = a.rss;
  state.counters["heap_MiB"] = a.heap;
  state.counters["rss_MiB_trimmed"] = a.trimmed;
  return a;
}

double millisSince(Clock::time_point began) {
  return std::chrono::duration<double, std::milli>(Clock::now() - began).count();
}

// "200:9998 502:2": how many answers had each status.
std::string statusCounts(const std::map<int, int>& counts) {
  std::string out;
  for (const auto& [status, n] : counts) {
    if (!out.empty()) out += ' ';
    out.append(std::to_string(status)).append(":").append(std::to_string(n));
  }
  return out.empty() ? "none" : out;
}

int countOf(const std::map<int, int>& counts, int status) {
  auto it = counts.find(status);
  return it == counts.end() ? 0 : it->second;
}

// The highest resident memory and heap in use seen while it lives, sampled every 50 ms.
class Peaks {
 public:
  Peaks()
      : sampler_([this](std::stop_token stop) {
          while (!stop.stop_requested()) {
            keepHighest(rss_, rssMiB());
            keepHighest(heap_, heapMiB());
            std::this_thread::sleep_for(50ms);
          }
        }) {}
  double rss() const { return rss_; }
  double heap() const { return heap_; }

 private:
  static void keepHighest(std::atomic<double>& peak, double now) {
    double seen = peak.load();
    while (now > seen && !peak.compare_exchange_weak(seen, now)) {
    }
  }
  std::atomic<double> rss_{0};
  std::atomic<double> heap_{0};
  std::jthread sampler_;  // last: stops before the peaks go
};

// The world every case starts from: alice and bob with one pod each, dora with 30, erin and
// frank with four (they poll their devices), rita with one, and the 25 users of the streams.
sim::Scenario world() {
  const std::string net = bench::podNetwork();
  int address = 0;
  auto user = [&](const std::string& id, const std::vector<std::string>& serials) {
    sim::ScenarioUser u{.ID = id};
    for (const auto& serial : serials)
      u.Pods.push_back(bench::podHoldingTheModel(serial, net + std::to_string(++address)));
    return u;
  };
  auto numbered = [](const std::string& prefix, int count) {
    std::vector<std::string> serials;
    for (int i = 1; i <= count; ++i)
      serials.push_back(prefix + "-" + std::to_string(i));
    return serials;
  };
  sim::Scenario scenario;
  scenario.Users = {user("alice", {"P1"}),
                    user("bob", {"B1"}),
                    user("dora", numbered("D", kDoraPods)),
                    user("erin", numbered("E", kPollerPods)),
                    user("frank", numbered("F", kPollerPods)),
                    user("rita", {"R1"})};
  for (int i = 1; i <= kStreamUsers; ++i) {
    const std::string n = std::to_string(i);
    scenario.Users.push_back(user("stream-" + n, {"S" + n}));
  }
  return scenario;
}

// The service and the simulator on loopback in this process (the shared rig), for one case.
class Rig {
 public:
  Rig() {
    // Set once, before the first case starts a thread that reads it.
    static const std::string drive = [] {
      auto dir = bench::tempDir("dsx-ceiling-bench-drive");
      ::setenv("VELA_NETWORK_DRIVE_MOUNT", dir.c_str(), 1);
      return dir;
    }();
    if (auto st = rig_.start(world(), {.drive = drive}, bench::tempDir("dsx-ceiling-bench-data"));
        !st) {
      error = st.error().text();
      return;
    }
    base = rig_.url();
  }
  ~Rig() {
    if (rig_.simulator) rig_.simulator->faults().clear();
  }

  Server& service() { return *rig_.service; }
  sim::Simulator& simulator() { return *rig_.simulator; }
  uint16_t port() const { return rig_.http->port(); }

  // A succeeded record of user on pod serial, straight into the store, with logLines entries
  // in its log (the length of a long deployment's history).
  void addRecord(const std::string& id, const std::string& user, const std::string& serial,
                 int logLines) {
    auto r = std::make_shared<DeploymentRecord>(newDeploymentRecord(service().apiKey()));
    r->ID = id;
    r->UserID = user;
    r->SerialNumber = serial;
    r->DeviceName = "pod " + serial;
    r->Status = std::string(kStatusSucceeded);
    r->Stage = std::string(kStageCompleted);
    r->StartedAt = Time::now();
    for (int i = 1; i <= logLines; ++i) {
      std::string line = "传输 target/model-";
      line.append(std::to_string(1000 + i % 12))
          .append("-of-00012.safetensors: ")
          .append(std::to_string(i % 100))
          .append("% (3.1 GiB of 7.5 GiB, 212 MiB/s), step ")
          .append(std::to_string(i));
      appendDeploymentLogText(*r, line);
    }
    r->FinishedAt = Time::now();
    service().records().edit([&](RecordStore& store) { store.records()[id] = r; });
  }

  // One call as user; status 0 with the reason in the body when the call itself failed.
  http::ClientResponse call(http::Client& client, const std::string& user,
                            const std::string& method, const std::string& path,
                            std::optional<std::string> body = {}) {
    http::ClientRequest req{
        .method = method, .url = base + path, .headers = {{"X-QV-User-ID", user}}};
    if (body) req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(body);
    auto r = client.send({}, req);
    if (!r) return {.status = 0, .body = r.error().text()};
    return *r;
  }

  std::string base;
  std::string error;  // why the rig did not start

 private:
  testing::Rig rig_;
};

// The service's log lines go to one file for the whole run.
const std::string& serviceLog() {
  static const std::string path =
      (std::filesystem::temp_directory_path() / "dsx-ceiling-bench-service.log").string();
  return path;
}

std::string renameBody(const std::string& name) {
  std::string body = R"({"deviceName":")";
  body.append(name).append(R"("})");
  return body;
}

std::string describe(const http::ClientResponse& r) {
  std::string text = std::to_string(r.status);
  text.append(": ").append(r.body.substr(0, 200));
  return text;
}

void BM_Idle(benchmark::State& state) {
  bench::StderrToFile log(serviceLog());
  for (auto _ : state) {
    Rig rig;
    if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
    std::this_thread::sleep_for(1s);
    const After a = afterFigures(state);
    std::printf("idle: RSS %.1f MiB, heap in use %.1f MiB (RSS %.1f MiB trimmed)\n", a.rss, a.heap,
                a.trimmed);
  }
}

void BM_Renames(benchmark::State& state) {
  bench::StderrToFile log(serviceLog());
  for (auto _ : state) {
    Rig rig;
    if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
    rig.addRecord("rec-rita", "rita", "R1", kLogLines);
    const double before = rssMiB();
    http::Client client(30s);
    std::vector<double> millis;
    std::string failure;
    for (int i = 1; i <= 1000 && failure.empty(); ++i) {
      const auto began = Clock::now();
      auto r = rig.call(client, "rita", "PATCH", "/api/v1/deployments/rec-rita",
                        renameBody("rita pod " + std::to_string(i)));
      millis.push_back(millisSince(began));
      if (r.status != 200) failure = "rename answered " + describe(r);
    }
    std::this_thread::sleep_for(1s);
    state.counters["rss_MiB_before"] = before;
    const After a = afterFigures(state);
    state.counters["renames"] = double(millis.size());
    state.counters["rename_p50_ms"] = percentile(millis, 0.50);
    state.counters["rename_p99_ms"] = percentile(millis, 0.99);
    std::printf(
        "renames of a %d-line record: %zu, p50 %.2f ms, p99 %.2f ms; RSS %.1f MiB before, "
        "%.1f MiB after (target: under 64), heap in use %.1f MiB (RSS %.1f MiB trimmed)\n",
        kLogLines, millis.size(), percentile(millis, 0.50), percentile(millis, 0.99), before, a.rss,
        a.heap, a.trimmed);
    if (!failure.empty()) state.SkipWithError(failure.c_str());
  }
}

// An event stream over a raw connection with a small receive buffer; the descriptor once the
// answer's header has been read, and its status line, or -1.
int openStalledStream(uint16_t port, const std::string& user, std::string& statusLine) {
  const int fd = dsx::bench::connectLoopback(port, /*receiveBuffer=*/4096);
  if (fd < 0) return -1;
  std::string request = "GET /api/v1/deployments/events HTTP/1.1\r\nHost: x\r\nX-QV-User-ID: ";
  request.append(user).append("\r\n\r\n");
  (void)::send(fd, request.data(), request.size(), MSG_NOSIGNAL);
  // Reads a little at a time up to the end of the header; what follows stays unread.
  std::string head;
  pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
  const auto until = Clock::now() + 10s;
  while (head.find("\r\n\r\n") == std::string::npos && Clock::now() < until) {
    if (::poll(&p, 1, 1000) <= 0) continue;
    char buf[256];
    const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n <= 0) break;
    head.append(buf, size_t(n));
  }
  statusLine = head.substr(0, head.find("\r\n"));
  return fd;
}

// Reads what each stream still holds, for up to 3 s; how many the service has closed (the read
// ends with the end of the stream or a reset), and the bytes read.
std::pair<int, uint64_t> drainAndCountClosed(const std::vector<int>& fds) {
  std::vector<bool> decided(fds.size(), false);
  int closed = 0;
  uint64_t bytes = 0;
  std::vector<pollfd> polls(fds.size());
  char buf[65536];
  for (auto until = Clock::now() + 3s; Clock::now() < until;) {
    for (size_t i = 0; i < fds.size(); ++i)
      polls[i] = {.fd = decided[i] ? -1 : fds[i], .events = POLLIN, .revents = 0};
    if (::poll(polls.data(), polls.size(), 200) <= 0) continue;
    for (size_t i = 0; i < fds.size(); ++i) {
      if (polls[i].revents == 0) continue;
      const ssize_t n = ::recv(fds[i], buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        bytes += uint64_t(n);
      } else if (n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) {
        decided[i] = true;
        ++closed;
      }
    }
  }
  return {closed, bytes};
}

void BM_StalledStreams(benchmark::State& state) {
  bench::StderrToFile log(serviceLog());
  for (auto _ : state) {
    Rig rig;
    if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
    http::Client client(60s);
    std::string failure;
    // The records of the first `users` users in turn, for the given time.
    int renamed = 0;
    auto renames = [&](int users, Clock::duration during) {
      std::vector<double> millis;
      for (const auto began = Clock::now(); failure.empty() && Clock::now() - began < during;) {
        const std::string n = std::to_string(renamed % users + 1);
        const auto sent = Clock::now();
        auto r = rig.call(client, "stream-" + n, "PATCH", "/api/v1/deployments/rec-stream-" + n,
                          renameBody("stream pod " + std::to_string(renamed++)));
        millis.push_back(millisSince(sent));
        if (r.status != 200) failure = "rename answered " + describe(r);
      }
      return millis;
    };
    // The same renames: of the only record in the store, then of the 25 users' records with no
    // stream open, then beside the streams.
    rig.addRecord("rec-stream-1", "stream-1", "S1", kLogLines);
    const std::vector<double> only = renames(1, 5s);
    for (int u = 2; u <= kStreamUsers; ++u) {
      const std::string n = std::to_string(u);
      rig.addRecord("rec-stream-" + n, "stream-" + n, "S" + n, kLogLines);
    }
    const std::vector<double> alone = renames(kStreamUsers, 10s);
    const double before = rssMiB();
    std::vector<int> fds;
    {
      Peaks peak;
      for (int u = 1; u <= kStreamUsers && failure.empty(); ++u) {
        for (int k = 0; k < kStreamsPerUser; ++k) {
          std::string statusLine;
          const int fd = openStalledStream(rig.port(), "stream-" + std::to_string(u), statusLine);
          if (fd >= 0) fds.push_back(fd);
          if (fd < 0 || !statusLine.starts_with("HTTP/1.1 200")) {
            failure =
                "event stream refused: " + (fd < 0 ? std::string("no connection") : statusLine);
            break;
          }
        }
      }
      const std::vector<double> millis = renames(kStreamUsers, 35s);
      const auto [closed, drained] = drainAndCountClosed(fds);
      for (int fd : fds)
        ::close(fd);
      std::this_thread::sleep_for(1s);
      state.counters["streams"] = double(fds.size());
      state.counters["streams_closed"] = closed;
      state.counters["drained_MiB"] = double(drained) / (1 << 20);
      state.counters["renames"] = double(millis.size());
      state.counters["rename_p50_ms"] = percentile(millis, 0.50);
      state.counters["rename_p50_ms_alone"] = percentile(alone, 0.50);
      state.counters["rename_p50_ms_only_record"] = percentile(only, 0.50);
      state.counters["rss_MiB_before"] = before;
      state.counters["rss_MiB_peak"] = peak.rss();
      state.counters["heap_MiB_peak"] = peak.heap();
      const After a = afterFigures(state);
      std::printf(
          "stalled streams: renames of %d-line records p50 %.2f ms for the only record in the "
          "store (%zu in 5 s), %.2f ms alone among the %d users' records (%zu in 10 s), %.2f ms "
          "beside %zu open streams (%d x %d; %zu in 35 s; target: at most twice alone); the "
          "service closed %d of the streams, %.1f MiB read from them after; RSS %.1f MiB before, "
          "peak %.1f MiB (heap in use at most %.1f MiB), %.1f MiB after the streams closed "
          "(target: under 64), heap in use %.1f MiB (RSS %.1f MiB trimmed)\n",
          kLogLines, percentile(only, 0.50), only.size(), percentile(alone, 0.50), kStreamUsers,
          alone.size(), percentile(millis, 0.50), fds.size(), kStreamUsers, kStreamsPerUser,
          millis.size(), closed, double(drained) / (1 << 20), before, peak.rss(), peak.heap(),
          a.rss, a.heap, a.trimmed);
    }
    if (!failure.empty()) state.SkipWithError(failure.c_str());
  }
}

// One call for each of `users` distinct users, from `clients` connections at once: call makes
// user u's request; answered hears each answer, one at a time.
void eachUserOnce(int users, int clients,
                  const std::function<http::ClientResponse(http::Client&, int)>& call,
                  const std::function<void(const http::ClientResponse&)>& answered) {
  std::mutex mu;
  std::atomic<int> next{0};
  std::vector<std::jthread> threads;
  for (int c = 0; c < clients; ++c) {
    threads.emplace_back([&] {
      http::Client client(30s);
      for (int u; (u = next++) < users;) {
        auto r = call(client, u);
        std::lock_guard lock(mu);
        answered(r);
      }
    });
  }
}

void BM_ManyUsers(benchmark::State& state) {
  constexpr int kUsers = 10'000;
  constexpr int kClients = 4;
  bench::StderrToFile log(serviceLog());
  for (auto _ : state) {
    Rig rig;
    if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
    const double before = rssMiB();
    std::map<int, int> counts;
    std::string failed;  // the first failed call
    const auto began = Clock::now();
    eachUserOnce(
        kUsers, kClients,
        [&](http::Client& client, int u) {
          return rig.call(client, "user-" + std::to_string(u), "GET", "/api/v1/devices");
        },
        [&](const http::ClientResponse& r) {
          ++counts[r.status];
          if (r.status == 0 && failed.empty()) failed = r.body;
        });
    const double seconds = millisSince(began) / 1000;
    std::this_thread::sleep_for(1s);
    int serverErrors = 0;
    for (const auto& [status, n] : counts)
      if (status >= 500 || status == 0) serverErrors += n;
    state.counters["users"] = kUsers;
    state.counters["answers_200"] = countOf(counts, 200);
    state.counters["answers_5xx_or_failed"] = serverErrors;
    state.counters["requests_per_s"] = kUsers / seconds;
    state.counters["rss_MiB_before"] = before;
    const After a = afterFigures(state);
    std::printf(
        "%d distinct users asking for their devices: statuses %s in %.1f s; RSS %.1f MiB "
        "before, %.1f MiB after (target: under 64), heap in use %.1f MiB (RSS %.1f MiB trimmed)\n",
        kUsers, statusCounts(counts).c_str(), seconds, before, a.rss, a.heap, a.trimmed);
    // The simulator knows none of these users and answers each an empty list, so no 5xx is due.
    if (serverErrors > 0) {
      std::string why = "a device listing failed or answered 5xx: ";
      why.append(statusCounts(counts)).append(" ").append(failed);
      state.SkipWithError(why.c_str());
    }
  }
}

void BM_ManyCreators(benchmark::State& state) {
  constexpr int kUsers = 60'000;
  constexpr int kEvery = 10'000;
  constexpr int kClients = 4;
  bench::StderrToFile log(serviceLog());
  for (auto _ : state) {
    Rig rig;
    if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
    const std::string body = R"({"serialNumber":"P1"})";
    // Once, so that what every create builds the first time is there before the figures.
    {
      http::Client client(30s);
      (void)rig.call(client, "creator-warm", "POST", "/api/v1/deployments", body);
    }
    std::this_thread::sleep_for(1s);
    const double before = rssMiB();
    std::map<int, int> counts;
    std::string failed;               // the first unexpected answer
    std::vector<double> rss{before};  // every kEvery creates
    std::vector<double> heap{heapMiB()};
    int done = 0;
    const auto began = Clock::now();
    eachUserOnce(
        kUsers, kClients,
        [&](http::Client& client, int u) {
          return rig.call(client, "creator-" + std::to_string(u), "POST", "/api/v1/deployments",
                          body);
        },
        [&](const http::ClientResponse& r) {
          ++counts[r.status];
          if (r.status != 404 && failed.empty()) failed = describe(r);
          if (++done % kEvery == 0) {
            rss.push_back(rssMiB());
            heap.push_back(heapMiB());
          }
        });
    const double seconds = millisSince(began) / 1000;
    std::this_thread::sleep_for(1s);
    std::string figures;
    for (size_t i = 0; i < rss.size(); ++i) {
      char one[96];
      std::snprintf(one, sizeof one, "%s%zu: %.1f (heap %.2f)", i == 0 ? "" : ", ", i * kEvery,
                    rss[i], heap[i]);
      figures += one;
    }
    state.counters["creators"] = kUsers;
    state.counters["answers_404"] = countOf(counts, 404);
    state.counters["creates_per_s"] = kUsers / seconds;
    state.counters["rss_MiB_before"] = before;
    state.counters["rss_MiB_growth"] = rss.back() - before;
    state.counters["heap_MiB_growth"] = heap.back() - heap.front();
    state.counters["device_cache_entries"] = double(rig.service().devices().size());
    const After a = afterFigures(state);
    std::printf(
        "%d distinct users without pods asking to deploy: statuses %s in %.1f s; RSS MiB after "
        "so many creates {%s} (target: flat); %zu device cache entries; %.1f MiB after (RSS "
        "%.1f MiB trimmed)\n",
        kUsers, statusCounts(counts).c_str(), seconds, figures.c_str(),
        rig.service().devices().size(), a.rss, a.trimmed);
    // The simulator knows none of these users: each create is refused, the pod not being theirs.
    if (!failed.empty()) {
      std::string why = "a create answered other than 404: " + failed;
      state.SkipWithError(why.c_str());
    }
  }
}

void BM_HungPod(benchmark::State& state) {
  constexpr int kWaiting = 20;
  constexpr int kBobRequests = 200;
  bench::StderrToFile log(serviceLog());
  for (auto _ : state) {
    Rig rig;
    if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
    rig.addRecord("rec-alice", "alice", "P1", 20);
    rig.addRecord("rec-bob", "bob", "B1", 20);
    // Bob's pod has answered once, as it would have for a screen that was open already.
    {
      http::Client client(30s);
      (void)rig.call(client, "bob", "GET", "/api/v1/deployments");
      (void)rig.call(client, "bob", "GET", "/api/v1/devices");
    }
    for (const char* path : {"/model-host/v1/devices/P1/*", "/model-host/v1/devices/P1/*/*",
                             "/model-host/v1/devices/P1/*/*/*"}) {
      (void)rig.simulator().faults().add({.Path = path, .Hang = true});
    }
    std::mutex mu;
    std::map<int, int> aliceCounts;
    std::vector<double> aliceMillis;
    std::map<int, int> bobCounts;
    std::vector<double> bobMillis;
    std::string failure;
    {
      std::vector<std::jthread> alice;
      for (int i = 0; i < kWaiting; ++i) {
        alice.emplace_back([&] {
          http::Client client(30s);
          const auto began = Clock::now();
          auto r = rig.call(client, "alice", "GET", "/api/v1/deployments");
          std::lock_guard lock(mu);
          ++aliceCounts[r.status];
          aliceMillis.push_back(millisSince(began));
        });
      }
      std::this_thread::sleep_for(200ms);  // alice's requests are waiting on her pod
      http::Client client(30s);
      for (int i = 0; i < kBobRequests; ++i) {
        const char* path = i % 2 == 0 ? "/api/v1/deployments" : "/api/v1/devices";
        const auto began = Clock::now();
        auto r = rig.call(client, "bob", "GET", path);
        bobMillis.push_back(millisSince(began));
        ++bobCounts[r.status];
        if (r.status != 200 && failure.empty()) {
          failure = "bob's ";
          failure.append(path).append(" answered ").append(describe(r));
        }
      }
      // Lets alice's requests go: the simulator drops their connections.
      rig.simulator().faults().clear();
    }
    const double p50 = percentile(bobMillis, 0.50);
    const double p99 = percentile(bobMillis, 0.99);
    state.counters["bob_p50_ms"] = p50;
    state.counters["bob_p99_ms"] = p99;
    state.counters["bob_max_ms"] = percentile(bobMillis, 1);
    state.counters["bob_503"] = countOf(bobCounts, 503);
    state.counters["bob_200"] = countOf(bobCounts, 200);
    state.counters["alice_min_ms"] = percentile(aliceMillis, 0);
    state.counters["alice_max_ms"] = percentile(aliceMillis, 1);
    std::printf(
        "hung pod of alice (%d of her list requests waiting): bob's %d requests p50 %.2f ms, "
        "p99 %.2f ms (target: at most 100), max %.2f ms, statuses %s (503s: %d, target none); "
        "alice's statuses %s, waits %.0f to %.0f ms (until the hang was lifted)\n",
        kWaiting, kBobRequests, p50, p99, percentile(bobMillis, 1), statusCounts(bobCounts).c_str(),
        countOf(bobCounts, 503), statusCounts(aliceCounts).c_str(), percentile(aliceMillis, 0),
        percentile(aliceMillis, 1));
    if (!failure.empty()) state.SkipWithError(failure.c_str());
  }
}

void BM_RecordGet(benchmark::State& state) {
  constexpr int kGets = 500;
  bench::StderrToFile log(serviceLog());
  for (auto _ : state) {
    Rig rig;
    if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
    for (int i = 1; i <= kDoraPods; ++i) {
      const std::string n = std::to_string(i);
      rig.addRecord("rec-dora-" + n, "dora", "D-" + n, kLogLines);
    }
    std::string failure;
    http::Client client(30s);
    auto gets = [&] {
      std::vector<double> millis;
      for (int i = 0; i < kGets; ++i) {
        const std::string id = "rec-dora-" + std::to_string(i % kDoraPods + 1);
        const auto began = Clock::now();
        auto r = rig.call(client, "dora", "GET", "/api/v1/deployments/" + id);
        millis.push_back(millisSince(began));
        if (r.status != 200 && failure.empty()) failure = "GET " + id + " answered " + describe(r);
      }
      return millis;
    };
    (void)gets();  // every pod has answered once
    const auto alone = gets();

    std::atomic<bool> stop{false};
    std::atomic<int> polls{0};
    std::mutex mu;
    std::map<int, int> pollCounts;
    std::vector<double> loaded;
    {
      std::vector<std::jthread> pollers;
      for (const char* user : {"erin", "frank"}) {
        pollers.emplace_back([&, user] {
          http::Client own(30s);
          while (!stop) {
            auto r = rig.call(own, user, "GET", "/api/v1/devices");
            ++polls;
            std::lock_guard lock(mu);
            ++pollCounts[r.status];
          }
        });
      }
      std::this_thread::sleep_for(200ms);
      loaded = gets();
      stop = true;
    }
    state.counters["get_p50_ms_alone"] = percentile(alone, 0.50);
    state.counters["get_p50_ms_polled"] = percentile(loaded, 0.50);
    state.counters["get_p99_ms_alone"] = percentile(alone, 0.99);
    state.counters["get_p99_ms_polled"] = percentile(loaded, 0.99);
    state.counters["device_polls"] = polls.load();
    std::printf(
        "single-record GET (%d records of %d log lines): p50 %.2f ms alone, %.2f ms while two "
        "other users poll /devices (%d polls, statuses %s); p99 %.2f / %.2f ms\n",
        kDoraPods, kLogLines, percentile(alone, 0.50), percentile(loaded, 0.50), polls.load(),
        statusCounts(pollCounts).c_str(), percentile(alone, 0.99), percentile(loaded, 0.99));
    if (failure.empty() && (pollCounts.size() != 1 || !pollCounts.contains(200))) {
      failure = "a device poll did not answer 200: " + statusCounts(pollCounts);
    }
    if (!failure.empty()) state.SkipWithError(failure.c_str());
  }
}

// The idle figure first, while nothing else has run in the process.
BENCHMARK(BM_Idle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_Renames)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_StalledStreams)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ManyUsers)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_ManyCreators)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_HungPod)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();
BENCHMARK(BM_RecordGet)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
