// Soak: 1,000 create/stop/start/delete cycles over four simulated pods (one driver per pod, in
// parallel) while fifty screens poll the record list every 200 ms and twenty event streams (four
// each of the records' owner and four other users) come and go (each connected for a random 1 to
// 5 s, then back, half of the time with Last-Event-ID).
//
// The service (dsx::Server behind http::Server on loopback, with start-up waits in milliseconds)
// and the host-bridge simulator (speed 200) run in this process, so that a cycle takes well
// under a second; the resident memory (VmRSS), open descriptors and threads are therefore those
// of the whole bench process: service, simulator and clients, with the allocator set up as the
// service's main sets it up (setUpAllocator). They are sampled at three quiet
// points, after the warm-up, at half and after the last cycle, each time with the drivers
// between cycles, the screens between polls and the streams disconnected, after a second for the
// service to close connections. The warm-up is at least 50 cycles and lasts until the service's
// change journal has rolled over: it keeps at most the newest 10,000 record changes (about 30 a
// cycle; fewer within its byte bound),
// so until then it grows by design. The heap in use (mallinfo2) is sampled too, which tells live
// allocations apart from free memory the allocator keeps. Targets: no growth of RSS, descriptors
// and threads from start to end; the list's p50 and p99 over the whole run are reported. The
// benchmark fails on a cycle that fails, any 5xx answer, any list answer other than 200, or a
// stream that misbehaves.
//
// DSX_SOAK_CYCLES lowers the number of cycles for a quick try (default 1,000). The service's log
// lines go to a file in the temporary folder, named in the summary line.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "bench_support.hpp"
#include "core/allocator.hpp"
#include "core/json.hpp"
#include "dsx/catalog/model_artifacts.hpp"
#include "dsx/server.hpp"
#include "http/client.hpp"
#include "http/event_parser.hpp"
#include "sim/simulator.hpp"
#include "support/rig.hpp"

namespace {

using namespace dsx;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using dsx::bench::tempDir;

// Before anything allocates or starts a thread, as the service's main does first thing.
const bool kAllocatorSetUp = (setUpAllocator(), true);

constexpr int kPods = 4;
constexpr int kScreens = 50;
constexpr int kStreams = 20;
// The streams' users: the service allows a user 8 streams, and a stream that comes back may find
// its last connection not yet closed, so each user has 4 (one is the records' owner).
constexpr int kStreamUsers = 5;
constexpr const char* kUser = "demo";

std::string streamUser(int stream) {
  const int user = stream % kStreamUsers;
  return user == 0 ? std::string(kUser) : "viewer-" + std::to_string(user);
}

int soakCycles() {
  const char* text = std::getenv("DSX_SOAK_CYCLES");
  const int n = text ? std::atoi(text) : 0;
  return n > 0 ? n : 1000;
}

struct Figures {
  double rssMiB = 0;
  double heapMiB = 0;  // allocated and not freed
  int fds = 0;
  int threads = 0;
};

Figures processFigures() {
  Figures f;
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) f.rssMiB = std::stod(line.substr(6)) / 1024.0;
    if (line.starts_with("Threads:")) f.threads = std::stoi(line.substr(8));
  }
  for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
    ++f.fds;
  f.fds -= 1;  // the iterator's own descriptor
  const auto heap = mallinfo2();
  f.heapMiB = double(heap.uordblks + heap.hblkhd) / (1 << 20);
  return f;
}

// The lowest of five readings over a second: a descriptor or a thread that lives on is in every
// reading, one that a request uses for a moment is not.
Figures quietFigures() {
  Figures low = processFigures();
  for (int i = 0; i < 4; ++i) {
    std::this_thread::sleep_for(250ms);
    Figures f = processFigures();
    low = {std::min(low.rssMiB, f.rssMiB), std::min(low.heapMiB, f.heapMiB),
           std::min(low.fds, f.fds), std::min(low.threads, f.threads)};
  }
  return low;
}

// What went wrong: 5xx answers from anyone, and the first failure that ends the run.
struct Outcome {
  std::atomic<int> serverErrors{0};
  std::atomic<bool> failed{false};
  std::mutex mu;
  std::string failure;

  void fail(const std::string& why) {
    std::lock_guard lock(mu);
    if (failure.empty()) failure = why;
    failed = true;
  }
  // Notes a 5xx answer (which fails the run); passes the answer on.
  const http::ClientResponse& seen(const http::ClientResponse& r, const std::string& what) {
    if (r.status >= 500) {
      ++serverErrors;
      fail(what + " answered " + std::to_string(r.status) + ": " + r.body);
    }
    return r;
  }
};

// The record list's latencies: 10 µs buckets up to 2 s, allocated once so that the counting adds
// nothing to the process's memory as the run goes on.
class Latencies {
 public:
  void add(double ms) {
    const size_t b = std::min(buckets_.size() - 1, size_t(ms * 100));
    buckets_[b].fetch_add(1, std::memory_order_relaxed);
    count_.fetch_add(1, std::memory_order_relaxed);
  }
  uint64_t count() const { return count_; }
  // bench::percentile's rule, over the buckets.
  double percentile(double p) const {
    if (count_ == 0) return 0;
    const uint64_t rank = bench::percentileRank(p, count_);
    uint64_t seen = 0;
    for (size_t b = 0; b < buckets_.size(); ++b) {
      seen += buckets_[b];
      if (seen >= rank) return double(b + 1) / 100;  // the bucket's upper end
    }
    return 0;
  }

 private:
  std::vector<std::atomic<uint32_t>> buckets_ = std::vector<std::atomic<uint32_t>>(200'000);
  std::atomic<uint64_t> count_{0};
};

// The service's base URL and the calls every client makes, as user demo.
struct Api {
  std::string base;
  Outcome& outcome;

  http::ClientResponse call(http::Client& client, const std::string& method,
                            const std::string& path, std::optional<std::string> body = {}) {
    http::ClientRequest req{
        .method = method, .url = base + path, .headers = {{"X-QV-User-ID", kUser}}};
    if (body) req.headers.emplace_back("Content-Type", "application/json");
    req.body = std::move(body);
    auto r = client.send({}, req);
    if (!r) return {.status = 0, .body = r.error().text()};
    return outcome.seen(*r, method + " " + path);
  }
};

std::string field(const std::string& body, const char* name) {
  auto doc = json::parse(body);
  if (!doc) return "";
  const json::Value& v = doc->is_array() && !doc->empty() ? (*doc)[0] : *doc;
  return v.is_object() && v.contains(name) && v[name].is_string() ? v[name].get<std::string>() : "";
}

// One pod's deployment going through its life; nullopt when every step went as it should.
class Driver {
 public:
  Driver(Api& api, std::string serial) : api_(api), serial_(std::move(serial)) {}

  std::optional<std::string> cycle() {
    auto created = api_.call(client_, "POST", "/api/v1/deployments",
                             R"({"serialNumber":")" + serial_ + R"(","stopExisting":true})");
    if (created.status != 202) return unexpected("create", created);
    const std::string id = field(created.body, "id");
    const std::string path = "/api/v1/deployments/" + id;
    if (auto failed = waitFor(path, "succeeded")) return failed;

    auto stopped = api_.call(client_, "POST", path + "/stop");
    if (stopped.status != 200) return unexpected("stop", stopped);
    if (field(stopped.body, "status") != "stopped") {
      if (auto failed = waitFor(path, "stopped")) return failed;
    }

    auto started = api_.call(client_, "POST", path + "/start", R"({"stopExisting":true})");
    if (started.status != 202 && started.status != 200) return unexpected("start", started);
    if (auto failed = waitFor(path, "succeeded")) return failed;

    auto deleted = api_.call(client_, "DELETE", path);
    if (deleted.status != 204) return unexpected("delete", deleted);
    return std::nullopt;
  }

 private:
  std::string unexpected(const std::string& step, const http::ClientResponse& r) const {
    return serial_ + ": " + step + " answered " + std::to_string(r.status) + ": " + r.body;
  }

  // Polls the record until it shows status; a record that ended otherwise, or 60 s, fails.
  std::optional<std::string> waitFor(const std::string& path, const std::string& status) {
    std::string now;
    for (auto until = Clock::now() + 60s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
      auto r = api_.call(client_, "GET", path);
      if (r.status != 200) return unexpected("GET " + path, r);
      now = field(r.body, "status");
      if (now == status) return std::nullopt;
      // A start that failed leaves the record "stopped" with its reason.
      const bool startFailed = now == "stopped" && !field(r.body, "error").empty();
      if (now == "failed" || now == "canceled" || startFailed) {
        return serial_ + ": " + path + " ended " + now + " waiting for " + status + ": " + r.body;
      }
    }
    return serial_ + ": " + path + " still " + now + " after 60 s waiting for " + status;
  }

  Api& api_;
  std::string serial_;
  http::Client client_{30s};
};

// The fifty screens and twenty event streams, running until stop(). pause() brings them to a
// quiet point (no request in flight, every stream closed) and resume() lets them go on.
class Load {
 public:
  explicit Load(Api& api) : api_(api) {
    std::tie(epoch_, endEpoch_) = Context::withCancel({});
    for (int i = 0; i < kScreens; ++i)
      threads_.emplace_back([this, i] { screen(i); });
    for (int i = 0; i < kStreams; ++i)
      threads_.emplace_back([this, i] { stream(i); });
  }
  ~Load() { stop(); }

  void pause() {
    std::unique_lock lock(mu_);
    paused_ = true;
    endEpoch_();
    changed_.wait(lock, [&] { return busy_ == 0; });
  }
  void resume() {
    std::lock_guard lock(mu_);
    paused_ = false;
    std::tie(epoch_, endEpoch_) = Context::withCancel({});
    changed_.notify_all();
  }
  void stop() {
    {
      std::lock_guard lock(mu_);
      done_ = true;
      endEpoch_();
      changed_.notify_all();
    }
    threads_.clear();
  }

  Latencies list;
  std::atomic<int> errorAnswers{0};
  std::atomic<int> streamConnections{0};
  std::atomic<int> streamErrors{0};
  std::atomic<uint64_t> streamEvents{0};

 private:
  // Waits while paused; false once stopped. Otherwise counts the caller as busy and hands it the
  // current epoch, which pause() ends.
  bool enter(Context& epoch) {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return done_ || !paused_; });
    if (done_) return false;
    ++busy_;
    epoch = epoch_;
    return true;
  }
  void leave() {
    std::lock_guard lock(mu_);
    --busy_;
    changed_.notify_all();
  }
  // Sleeps for d unless stopped first; false once stopped.
  bool rest(Clock::duration d) {
    std::unique_lock lock(mu_);
    return !changed_.wait_for(lock, d, [&] { return done_; });
  }

  void screen(int i) {
    http::Client client(30s);
    std::mt19937 rng(i);
    // Screens are not in step with each other.
    if (!rest(std::chrono::milliseconds(std::uniform_int_distribution(0, 199)(rng)))) return;
    for (Context epoch; enter(epoch);) {
      const auto began = Clock::now();
      auto r = api_.call(client, "GET", "/api/v1/deployments");
      list.add(std::chrono::duration<double, std::milli>(Clock::now() - began).count());
      leave();
      if (r.status != 200) ++errorAnswers;
      if (!rest(200ms)) return;
    }
  }

  void stream(int i) {
    http::Client client(Clock::duration::zero());
    std::mt19937 rng(1000 + i);
    std::string lastID;
    for (Context epoch; enter(epoch);) {
      const auto life = std::chrono::milliseconds(std::uniform_int_distribution(1000, 5000)(rng));
      auto [ctx, cancel] = Context::withTimeout(epoch, life);
      http::ClientRequest req{.method = "GET",
                              .url = api_.base + "/api/v1/deployments/events",
                              .headers = {{"X-QV-User-ID", streamUser(i)}}};
      const bool resumes = !lastID.empty() && std::bernoulli_distribution(0.5)(rng);
      if (resumes) req.headers.emplace_back("Last-Event-ID", lastID);
      // Every event id must come after the one the stream resumed from and after the one before.
      uint64_t after = resumes ? std::stoull(lastID) : 0;
      bool opened = false;
      bool disordered = false;
      http::EventParser parser;
      req.sink = [&](std::string_view piece) {
        opened = true;
        parser.feed(piece, [&](const http::ServerEvent& e) {
          ++streamEvents;
          if (!e.hasID) return;
          const uint64_t id = std::stoull(e.lastID);
          disordered = disordered || id <= after;
          after = id;
        });
        return true;
      };
      ++streamConnections;
      auto r = client.send(ctx, req);
      cancel();
      leave();
      if (!parser.lastID().empty()) lastID = parser.lastID();
      // Ending at our time-out is the normal end; an answer means the service ended the stream.
      const bool refused = r && r->status != 200;
      const bool neverOpened = !r && !opened && !epoch.done();
      if (r) api_.outcome.seen(*r, "GET /api/v1/deployments/events");
      if (refused || neverOpened || disordered) {
        ++streamErrors;
        api_.outcome.fail(
            refused       ? "event stream answered " + std::to_string(r->status) + ": " + r->body
            : neverOpened ? "event stream did not open: " + r.error().text()
                          : "event stream ids out of order after " + std::to_string(after));
      }
    }
  }

  Api& api_;
  std::mutex mu_;
  std::condition_variable changed_;
  bool paused_ = false;
  bool done_ = false;
  int busy_ = 0;
  Context epoch_;
  CancelFunc endEpoch_;
  std::vector<std::jthread> threads_;  // last: joined before the rest goes
};

void BM_SoakCycles(benchmark::State& state) {
  const int cycles = soakCycles();
  const int half = cycles / 2;

  std::string drive = tempDir("dsx-soak-bench-drive");
  const std::string logPath =
      (std::filesystem::temp_directory_path() / "dsx-soak-bench-service.log").string();
  ::setenv("VELA_NETWORK_DRIVE_MOUNT", drive.c_str(), 1);  // before any thread reads it
  bench::StderrToFile log(logPath);

  testing::Rig rig;
  if (auto st = rig.start(bench::podsHoldingTheModel(kUser, "SOAK", kPods),
                          {.drive = drive, .speed = 200}, tempDir("dsx-soak-bench-data"),
                          bench::quickStartTimings());
      !st) {
    return state.SkipWithError(st.error().text().c_str());
  }
  Server& s = *rig.service;

  Outcome outcome;
  Api api{rig.url(), outcome};
  Figures start, mid, end;
  double cyclingSeconds = 0;
  std::atomic<int> done{0};

  const uint64_t firstChange = s.records().journal().head();
  auto warm = [&] {
    return done >= 50 && s.records().journal().head() - firstChange >= ChangeJournal::kRetained;
  };
  // Cycles on every pod at once, up to `until` or until enough() holds.
  auto runCycles = [&](int until, const std::function<bool()>& enough) {
    const auto began = Clock::now();
    std::atomic<int> next{done.load()};
    {
      std::vector<std::jthread> drivers;
      for (int p = 1; p <= kPods; ++p) {
        drivers.emplace_back([&, p] {
          Driver driver(api, "SOAK-" + std::to_string(p));
          while (!outcome.failed && !enough() && next++ < until) {
            if (auto failed = driver.cycle()) return outcome.fail(*failed);
            ++done;
          }
        });
      }
    }
    cyclingSeconds += std::chrono::duration<double>(Clock::now() - began).count();
    return !outcome.failed;
  };
  // The figures at a quiet point, a second after the load has paused.
  auto quietPoint = [](Load& load) {
    load.pause();
    std::this_thread::sleep_for(1s);
    return quietFigures();
  };

  const auto never = [] { return false; };
  int warmUp = 0;

  for (auto _ : state) {
    Load load(api);
    if (runCycles(half, warm)) {
      warmUp = done;
      start = quietPoint(load);
      load.resume();
    }
    if (!outcome.failed && runCycles(half, never)) {
      mid = quietPoint(load);
      load.resume();
    }
    if (!outcome.failed && runCycles(cycles, never)) end = quietPoint(load);
    load.stop();

    state.counters["cycles"] = done.load();
    state.counters["warmup_cycles"] = warmUp;
    state.counters["cycles_per_s"] = cyclingSeconds > 0 ? done / cyclingSeconds : 0;
    state.counters["list_p50_ms"] = load.list.percentile(0.50);
    state.counters["list_p99_ms"] = load.list.percentile(0.99);
    state.counters["list_requests"] = double(load.list.count());
    state.counters["error_answers"] = load.errorAnswers.load();
    state.counters["server_errors"] = outcome.serverErrors.load();
    state.counters["stream_connections"] = load.streamConnections.load();
    state.counters["stream_events"] = double(load.streamEvents.load());
    state.counters["stream_errors"] = load.streamErrors.load();
    const std::pair<const char*, const Figures*> samples[] = {
        {"start", &start}, {"mid", &mid}, {"end", &end}};
    for (const auto& [name, f] : samples) {
      state.counters[std::string("rss_MiB_") + name] = f->rssMiB;
      state.counters[std::string("heap_MiB_") + name] = f->heapMiB;
      state.counters[std::string("fds_") + name] = f->fds;
      state.counters[std::string("threads_") + name] = f->threads;
    }
    std::printf(
        "soak (whole bench process: service + simulator + clients): %d cycles in %.0f s "
        "(%.2f/s); RSS MiB %.1f / %.1f / %.1f, heap in use MiB %.1f / %.1f / %.1f, "
        "fds %d / %d / %d, threads %d / %d / %d (after %d cycles / %d / %d); list p50 %.2f ms, "
        "p99 %.2f ms over %llu; error answers %d; stream connections %d; service log %s\n",
        done.load(), cyclingSeconds, cyclingSeconds > 0 ? done / cyclingSeconds : 0, start.rssMiB,
        mid.rssMiB, end.rssMiB, start.heapMiB, mid.heapMiB, end.heapMiB, start.fds, mid.fds,
        end.fds, start.threads, mid.threads, end.threads, warmUp, half, cycles,
        load.list.percentile(0.50), load.list.percentile(0.99),
        static_cast<unsigned long long>(load.list.count()), load.errorAnswers.load(),
        load.streamConnections.load(), logPath.c_str());
    std::fflush(stdout);

    if (outcome.failed) {
      state.SkipWithError(outcome.failure.c_str());
    } else if (load.errorAnswers > 0) {
      state.SkipWithError("a list answer was not 200");
    }
  }
}
BENCHMARK(BM_SoakCycles)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
