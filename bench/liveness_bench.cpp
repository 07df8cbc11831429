// How fast a model service that disappears from its pod shows as serviceState "not_running", and
// what watching the live state costs the host bridge.
//
// Three online Thor pods of user demo, each with one "succeeded" deployment. The service
// (dsx::Server behind http::Server on loopback, start-up waits in milliseconds, but the default
// serviceStatePoll of 2 s and pod answers shared for 1 s) and the host-bridge simulator run in
// this process.
//
// BM_RemovalSeenByAStream: one event stream open, no screen. Twelve trials, round-robin over the
// pods, at moments spread over 2 s: the simulator removes the model service (as another tool
// would), timed until the stream delivers the record with "not_running"; then the deployment is
// started again and the stream shows it running (not timed). Target: at most about 2 s (one
// background round).
//
// BM_RemovalSeenByTheList: the same with one screen polling the list every 200 ms and no stream.
// Target: at most about 1.2 s (a pod's answer shared for a second, plus a poll).
//
// BM_HostCallsWhileWatching: the process-status calls and all host calls per second while
// (a) fifty screens poll the list every 200 ms, (b) only eight event streams (a user's limit)
// are open, (c) nobody watches, (d) nobody watches a service started again with its records after
// a stream opened and closed, 10 s each. Targets: (a) no more than the list's shared answers (one
// call a pod a second); (b) at most one process-status call a pod every 2 s (at most 1.5/s for
// three pods); (c) and (d) none.
//
// Each fails when a deployment fails or a trial does not see the change within 10 s. The
// service's log lines go to a file in the temporary folder (the last benchmark's).
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <thread>

#include "bench_support.hpp"
#include "core/json.hpp"
#include "dsx/catalog/model_artifacts.hpp"
#include "dsx/catalog/model_service.hpp"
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

constexpr int kPods = 3;
constexpr int kTrials = 12;
constexpr auto kSeenWithin = 10s;  // a removal not seen by then fails the benchmark
constexpr auto kBackWithin = 30s;  // a deployment started again that is not running by then too
constexpr auto kRound = 2000ms;    // Timings::serviceStatePoll, by default
constexpr auto kWindow = 10s;      // each watching pattern of BM_HostCallsWhileWatching
constexpr const char* kUser = "demo";
constexpr int kStreamsPerUser = 8;  // the most streams the service allows one user
constexpr const char* kProcessStatus = "/process/status";

double msBetween(Clock::time_point from, Clock::time_point to) {
  return std::chrono::duration<double, std::milli>(to - from).count();
}

std::string serialOf(int pod) {
  return "LIVE-" + std::to_string(pod + 1);
}

std::string logPath() {
  return (std::filesystem::temp_directory_path() / "dsx-liveness-bench-service.log").string();
}

// A call to the service as user demo, or to the simulator's control API; status 0 when the call
// itself failed.
http::ClientResponse call(http::Client& client, const std::string& method, const std::string& url,
                          std::optional<std::string> body = {}, const Context& ctx = {}) {
  http::ClientRequest req{.method = method, .url = url, .headers = {{"X-QV-User-ID", kUser}}};
  if (body) req.headers.emplace_back("Content-Type", "application/json");
  req.body = std::move(body);
  auto r = client.send(ctx, req);
  if (!r) return {.status = 0, .body = r.error().text()};
  return *r;
}

std::string text(const json::Value& v, const char* name) {
  return v.is_object() && v.contains(name) && v[name].is_string() ? v[name].get<std::string>() : "";
}

// The latest status and serviceState a watcher (the stream or the screen) showed of each record,
// with when that pair first showed.
class Seen {
 public:
  void note(const json::Value& record) {
    const std::string id = text(record, "id");
    if (id.empty()) return;
    std::pair<std::string, std::string> now{text(record, "status"), text(record, "serviceState")};
    std::lock_guard lock(mu_);
    auto& shown = shown_[id];
    if (shown.state == now) return;
    shown = {std::move(now), Clock::now()};
    changed_.notify_all();
  }

  // When the record first showed status and serviceState, waiting up to `limit` for it.
  std::optional<Clock::time_point> waitFor(const std::string& id, const std::string& status,
                                           const std::string& serviceState, Clock::duration limit) {
    std::unique_lock lock(mu_);
    const std::pair<std::string, std::string> wanted{status, serviceState};
    if (!changed_.wait_for(lock, limit, [&] { return shown_[id].state == wanted; })) return {};
    return shown_[id].since;
  }

  std::string describe(const std::string& id) {
    std::lock_guard lock(mu_);
    return shown_[id].state.first + "/" + shown_[id].state.second;
  }

 private:
  struct Shown {
    std::pair<std::string, std::string> state;
    Clock::time_point since;
  };
  std::mutex mu_;
  std::condition_variable changed_;
  std::map<std::string, Shown> shown_;
};

// One event stream of user demo until destroyed, handing every record it delivers to `seen`
// (when given).
class Stream {
 public:
  Stream(const std::string& base, Seen* seen) {
    std::tie(ctx_, cancel_) = Context::withCancel({});
    thread_ = std::jthread([this, base, seen] { run(base, seen); });
  }
  ~Stream() { cancel_(); }

  // Whether the snapshot has arrived within `limit`.
  bool waitOpen(Clock::duration limit) {
    for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(5ms))
      if (open_) return true;
    return false;
  }
  bool broke() const { return broke_; }

 private:
  void run(const std::string& base, Seen* seen) {
    http::Client client(Clock::duration::zero());
    http::EventParser parser;
    http::ClientRequest req{.method = "GET",
                            .url = base + "/api/v1/deployments/events",
                            .headers = {{"X-QV-User-ID", kUser}}};
    req.sink = [&](std::string_view piece) {
      parser.feed(piece, [&](const http::ServerEvent& e) {
        if (e.type == "snapshot" && e.data.find("end") != std::string::npos) open_ = true;
        if (e.type != "record" || !seen) return;
        if (auto record = json::parse(e.data)) seen->note(*record);
      });
      return true;
    };
    (void)client.send(ctx_, req);
    // Only our own cancel ends a stream.
    broke_ = !ctx_.done();
  }

  Context ctx_;
  CancelFunc cancel_;
  std::atomic<bool> open_{false};
  std::atomic<bool> broke_{false};
  std::jthread thread_;  // last: joined before the rest goes
};

// One screen polling the record list every 200 ms until destroyed, handing every record of every
// answer to `seen` (when given).
class Screen {
 public:
  Screen(const std::string& base, Seen* seen, int number) {
    std::tie(ctx_, cancel_) = Context::withCancel({});
    thread_ = std::jthread([this, base, seen, number] { run(base, seen, number); });
  }
  ~Screen() { cancel_(); }

  int errorAnswers() const { return errorAnswers_; }

 private:
  void run(const std::string& base, Seen* seen, int number) {
    http::Client client(30s);
    // Screens are not in step with each other.
    std::mt19937 rng(number);
    if (!ctx_.sleep(std::chrono::milliseconds(std::uniform_int_distribution(0, 199)(rng)))) return;
    do {
      auto r = call(client, "GET", base + "/api/v1/deployments", {}, ctx_);
      if (ctx_.done()) return;
      if (r.status != 200) ++errorAnswers_;
      auto list = json::parse(r.body);
      if (seen && list && list->is_array()) {
        for (const auto& record : *list)
          seen->note(record);
      }
    } while (ctx_.sleep(200ms));
  }

  Context ctx_;
  CancelFunc cancel_;
  std::atomic<int> errorAnswers_{0};
  std::jthread thread_;  // last: joined before the rest goes
};

// The simulator with three pods and the service in front of it, each deployment succeeded.
class Rig {
 public:
  Rig() : log_(logPath()) {
    const std::string drive = tempDir("dsx-liveness-bench-drive");
    ::setenv("VELA_NETWORK_DRIVE_MOUNT", drive.c_str(), 1);  // before the service reads it
    if (auto st = rig_.start(bench::podsHoldingTheModel(kUser, "LIVE", kPods),
                             {.drive = drive, .speed = 200}, tempDir("dsx-liveness-bench-data"),
                             bench::quickStartTimings());
        !st) {
      fail(st.error().text());
      return;
    }
    base = rig_.url();
    deployAll();
  }

  // Ends the service and starts it again on the same records (as after an update of the package).
  bool restartService() {
    if (auto st = rig_.restartService(); !st) {
      fail(st.error().text());
      return false;
    }
    base = rig_.url();
    return true;
  }

  // Why the rig is not ready, empty when it is.
  std::string error;
  std::string base;
  std::vector<std::string> ids;  // the deployment of each pod

  // Removes the model service from the pod behind the service's back.
  bool removeService(int pod) {
    const auto r = call(client_, "DELETE",
                        rig_.simulator->url() + "/sim/v1/pods/" + serialOf(pod) + "/services/" +
                            std::string(kModelServiceID));
    if (r.status != 200) fail("removing the service answered " + std::to_string(r.status));
    return r.status == 200;
  }

  bool start(int pod) {
    const auto r = call(client_, "POST", base + "/api/v1/deployments/" + ids[pod] + "/start", "{}");
    if (r.status != 202) fail("start answered " + std::to_string(r.status) + ": " + r.body);
    return r.status == 202;
  }

  // The host calls so far (the request log counts every one, also those it no longer keeps).
  uint64_t hostCalls() const { return rig_.simulator->requests().recorded(); }

  // The process-status calls among the host calls after `from` (the log keeps the newest
  // 10,000, far more than a window makes).
  uint64_t processStatusCallsAfter(uint64_t from) const {
    const auto log = rig_.simulator->requests().entries();
    const uint64_t n = std::min<uint64_t>(hostCalls() - from, log.size());
    return std::count_if(log.end() - std::ptrdiff_t(n), log.end(), [](const auto& r) {
      return r.Method == "GET" && r.Path.ends_with(kProcessStatus);
    });
  }

 private:
  void fail(const std::string& why) {
    if (error.empty()) error = why;
  }

  void deployAll() {
    for (int pod = 0; pod < kPods; ++pod) {
      const auto r = call(client_, "POST", base + "/api/v1/deployments",
                          R"({"serialNumber":")" + serialOf(pod) + R"("})");
      auto doc = json::parse(r.body);
      if (r.status != 202 || !doc) return fail("create answered " + std::to_string(r.status));
      ids.push_back(text(doc->is_array() ? (*doc)[0] : *doc, "id"));
    }
    for (const auto& id : ids) {
      std::string status;
      for (auto until = Clock::now() + 60s; status != "succeeded" && Clock::now() < until;
           std::this_thread::sleep_for(20ms)) {
        const auto r = call(client_, "GET", base + "/api/v1/deployments/" + id);
        auto doc = json::parse(r.body);
        status = doc ? text(*doc, "status") : "";
        if (status == "failed" || status == "canceled")
          return fail(id + " " + status + ": " + r.body);
      }
      if (status != "succeeded") return fail(id + " still " + status + " after 60 s");
    }
  }

  bench::StderrToFile log_;
  testing::Rig rig_;
  http::Client client_{30s};
};

using bench::percentile;

// The removal trials, with `seen` fed by whatever watches; the removal→seen times in ms.
std::optional<std::vector<double>> removalTrials(benchmark::State& state, Rig& rig, Seen& seen) {
  std::vector<double> ms;
  for (int trial = 0; trial < kTrials; ++trial) {
    const int pod = trial % kPods;
    const std::string& id = rig.ids[pod];
    if (!seen.waitFor(id, "succeeded", "running", kBackWithin)) {
      state.SkipWithError((id + " not shown running, but " + seen.describe(id)).c_str());
      return {};
    }
    // At moments spread evenly over a round: right after the last state was seen, every removal
    // would meet the background round (or the shared answers) at the same phase.
    std::this_thread::sleep_for(kRound * trial / kTrials);
    const auto removed = Clock::now();
    if (!rig.removeService(pod)) break;
    const auto shown = seen.waitFor(id, "succeeded", "not_running", kSeenWithin);
    if (!shown) {
      state.SkipWithError((id + ": removal not seen within 10 s: " + seen.describe(id)).c_str());
      return {};
    }
    ms.push_back(msBetween(removed, *shown));
    if (!rig.start(pod)) break;
  }
  if (!rig.error.empty()) {
    state.SkipWithError(rig.error.c_str());
    return {};
  }
  // The last started one is running again before the rig goes.
  for (const auto& id : rig.ids)
    (void)seen.waitFor(id, "succeeded", "running", kBackWithin);
  return ms;
}

void report(benchmark::State& state, const char* name, const std::vector<double>& ms) {
  state.counters["trials"] = double(ms.size());
  state.counters["p50_ms"] = percentile(ms, 0.50);
  state.counters["p99_ms"] = percentile(ms, 0.99);
  std::printf("%s: removal seen after p50 %.0f ms, p99 %.0f ms over %zu trials\n", name,
              percentile(ms, 0.50), percentile(ms, 0.99), ms.size());
  std::fflush(stdout);
}

void BM_RemovalSeenByAStream(benchmark::State& state) {
  for (auto _ : state) {
    Rig rig;
    if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
    Seen seen;
    Stream stream(rig.base, &seen);
    if (!stream.waitOpen(kSeenWithin)) return state.SkipWithError("the event stream did not open");
    auto ms = removalTrials(state, rig, seen);
    if (!ms) return;
    if (stream.broke()) return state.SkipWithError("the event stream ended");
    report(state, "stream", *ms);
  }
}
BENCHMARK(BM_RemovalSeenByAStream)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_RemovalSeenByTheList(benchmark::State& state) {
  for (auto _ : state) {
    Rig rig;
    if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
    Seen seen;
    Screen screen(rig.base, &seen, 0);
    auto ms = removalTrials(state, rig, seen);
    if (!ms) return;
    if (screen.errorAnswers() > 0) return state.SkipWithError("a list answer was not 200");
    report(state, "list", *ms);
  }
}
BENCHMARK(BM_RemovalSeenByTheList)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

void BM_HostCallsWhileWatching(benchmark::State& state) {
  for (auto _ : state) {
    Rig rig;
    if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
    const double seconds = std::chrono::duration<double>(kWindow).count();
    // Counts the host calls over one window and reports them per second.
    auto measure = [&](const char* name) {
      const uint64_t from = rig.hostCalls();
      std::this_thread::sleep_for(kWindow);
      const double status = double(rig.processStatusCallsAfter(from)) / seconds;
      const double all = double(rig.hostCalls() - from) / seconds;
      state.counters[std::string(name) + "_status_per_s"] = status;
      state.counters[std::string(name) + "_host_per_s"] = all;
      std::printf("%s: %.2f process-status calls/s, %.2f host calls/s\n", name, status, all);
      std::fflush(stdout);
    };
    // A pause between patterns, so that answers shared by one and connections it leaves closing
    // do not count for the next.
    auto settle = [] { std::this_thread::sleep_for(2s); };

    settle();
    {
      std::vector<std::unique_ptr<Screen>> screens;
      for (int i = 0; i < 50; ++i)
        screens.push_back(std::make_unique<Screen>(rig.base, nullptr, i));
      measure("a_screens");
      for (const auto& s : screens) {
        if (s->errorAnswers() > 0) return state.SkipWithError("a list answer was not 200");
      }
    }
    settle();
    {
      std::vector<std::unique_ptr<Stream>> streams;
      for (int i = 0; i < kStreamsPerUser; ++i)
        streams.push_back(std::make_unique<Stream>(rig.base, nullptr));
      for (const auto& s : streams) {
        if (!s->waitOpen(kSeenWithin)) return state.SkipWithError("an event stream did not open");
      }
      measure("b_streams");
      for (const auto& s : streams) {
        if (s->broke()) return state.SkipWithError("an event stream ended");
      }
    }
    settle();
    measure("c_nobody");

    // The service started again with its records, a stream opened and closed: then nobody.
    if (!rig.restartService()) return state.SkipWithError(rig.error.c_str());
    {
      Stream stream(rig.base, nullptr);
      if (!stream.waitOpen(kSeenWithin)) return state.SkipWithError("the stream did not open");
      std::this_thread::sleep_for(3s);
    }
    settle();
    measure("d_restarted_nobody");
  }
}
BENCHMARK(BM_HostCallsWhileWatching)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
