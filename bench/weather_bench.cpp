// How well first deployments ride out the host's weather: the service in this process with its
// own timings (the retry waits, the outage bound, the download restart and the upload stall as a
// user gets them), the simulator at ten times a pod's pace, and each deployment a real first one
// on a world of its own (an empty pod, an empty drive: the model downloaded onto the drive, 20 GB
// uploaded over loopback, the runtime image archive downloaded and loaded, the start-up).
//
// BM_TwentyFirstDeploymentsInWeather: one deployment without faults (the fault-free time, the
// link's speed as its model transfer measured it, its host calls), then twenty, each with a
// transient fault about every 20 s of its run, drawn from a seeded generator (the seed is printed;
// DSX_WEATHER_SEED sets it, DSX_WEATHER_RUNS how many runs): one 502 on the next call of a host
// path the run uses at that moment; that call's connection dropped (during the transfer: the
// next upload, after some of its bytes); that call held for 1 to 3 s and then let go; or the host
// bridge restarted, away for 1 to 3 s, its world kept and its jobs lost. For each run: its time
// against the fault-free time plus the faults' own durations (a hang: how long it was held; a
// restart: how long the host was away) plus the bytes sent again (what the service sent beyond
// the model's bytes) at the link's speed (ratio, target: at most 1.10), and the host calls it
// made beyond the fault-free run's per fault (target: a handful, no storm). Every run must
// succeed (target: 20 of 20); a run not done within 15 minutes fails. About sixteen minutes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <random>
#include <thread>

#include "bench_support.hpp"
#include "core/json.hpp"
#include "dsx/metrics/service_metrics.hpp"
#include "dsx/server.hpp"
#include "http/client.hpp"
#include "sim/simulator.hpp"
#include "support/rig.hpp"

namespace {

using namespace dsx;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "bench";
constexpr double kSpeed = 10;      // the simulator's pace: ten times a pod's
constexpr int kFaultedRuns = 20;   // DSX_WEATHER_RUNS changes it
constexpr auto kRunBound = 15min;  // a run still going after this long has failed
constexpr auto kLook = 200ms;      // between looks at the record
// Between one fault and the next: 10 to 30 s, 20 s on average.
constexpr auto kFaultEveryLeast = 10s;
constexpr auto kFaultEveryMost = 30s;
// A hang holds its call 1 to 3 s; a restarted host bridge is away 1 to 3 s besides its own stop
// and start.
constexpr auto kHeldLeast = 1s;
constexpr auto kHeldMost = 3s;
constexpr auto kAwayLeast = 1s;
constexpr auto kAwayMost = 3s;
// A fault on a poll that has met no call within this long is taken back and not counted (the
// step it was meant for has ended); one on the upload, once the transfer has ended.
constexpr auto kFireWithin = 5s;
constexpr auto kRecentCalls = 3s;              // the calls "in use": those made within this long
constexpr int64_t kDropAfterMost = 2ll << 30;  // an upload dropped after at most 2 GiB
constexpr double kRatioTarget = 1.10;
constexpr int kPortsFrom = 20000;  // the host bridge's port: one of 20000 to 29999
constexpr int kPorts = 10000;
constexpr int kPortTries = 20;

double seconds(Clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

template <class Rep, class Period>
Clock::duration between(std::mt19937& rng, std::chrono::duration<Rep, Period> least,
                        std::chrono::duration<Rep, Period> most) {
  std::uniform_int_distribution<int64_t> pick(
      std::chrono::duration_cast<std::chrono::milliseconds>(least).count(),
      std::chrono::duration_cast<std::chrono::milliseconds>(most).count());
  return std::chrono::milliseconds(pick(rng));
}

int64_t modelBytes() {
  auto files = modelArtifacts("modelscope");
  if (!files) throw std::runtime_error(files.error().text());
  int64_t total = 0;
  for (const auto& [role, list] : files->Files)
    for (const auto& f : list)
      total += f.Size;
  return total;
}

double bytesSent() {
  return serviceMetrics().transferBytes.with({}).Value();
}

// The shared rig: the service (its own timings) and a simulator of their own, with one empty pod
// of user bench and an empty drive. The simulator may be restarted on its port, keeping its world.
class Rig {
 public:
  Rig(int run, const std::string& drive, const std::string& data) {
    sim::ScenarioPod pod;
    pod.SerialNumber = "WEATHER-" + std::to_string(run);
    pod.Name = pod.SerialNumber;
    pod.IP = bench::podNetwork() + std::to_string(run + 1);
    serial = pod.SerialNumber;
    sim::Scenario scenario;
    scenario.Users = {{.ID = kUser, .Pods = {pod}}};
    // A port below the system's ephemeral ones, so that no outgoing connection takes it while a
    // restarted host bridge is away.
    for (int tries = 0; !rig_.simulator && tries < kPortTries; ++tries) {
      const uint16_t port = uint16_t(kPortsFrom + (::getpid() + run * 7 + tries) % kPorts);
      auto st = rig_.start(scenario, {.port = port, .drive = drive, .speed = kSpeed}, data);
      error = st ? "" : st.error().text();
      if (rig_.simulator && !st) return;  // the service did not start
    }
    if (error.empty()) base = rig_.url();
  }

  sim::Simulator& simulator() { return *rig_.simulator; }
  // Every host call so far, those of simulators restarted away included.
  uint64_t hostCalls() const {
    return callsBefore_ + (rig_.simulator ? rig_.simulator->requests().recorded() : 0);
  }

  // Stops the host bridge, keeps its world as it stood when it stopped answering, waits away,
  // and starts it again on the same port and drive; false (with error) when it could not.
  bool restart(Clock::duration away) {
    callsBefore_ += rig_.simulator->requests().recorded();
    if (auto st = rig_.restartSimulator(away); !st) {
      error = "the host bridge could not start again: " + st.error().text();
      return false;
    }
    return true;
  }

  std::string error, base, serial;

 private:
  uint64_t callsBefore_ = 0;
  testing::Rig rig_;
};

enum class Kind { Refused, Dropped, Held, Restarted };

const char* kindName(Kind k) {
  switch (k) {
    case Kind::Refused:
      return "502";
    case Kind::Dropped:
      return "drop";
    case Kind::Held:
      return "hang";
    case Kind::Restarted:
      return "restart";
  }
  return "";
}

struct Fault {
  Kind kind;
  std::string call;   // "METHOD path" it was set on (none for a restart)
  double at = 0;      // seconds into the run
  double lasted = 0;  // its own duration: held, or away
  bool met = true;    // false: taken back, no call came within kFireWithin
};

// The weather of one run, on a thread of its own until over: a fault about every 20 s.
class Weather {
 public:
  Weather(Rig& rig, std::mt19937& rng, Clock::time_point begun, const std::atomic<bool>& uploading)
      : rig_(rig), rng_(rng), begun_(begun), uploading_(uploading) {
    thread_ = std::thread([this] { run(); });
  }
  // Ends the weather (a fault still set is taken back) and gives the faults that happened.
  std::vector<Fault> end() {
    over_ = true;
    thread_.join();
    if (!failed_) rig_.simulator().faults().clear();
    return faults_;
  }
  // Whether the host bridge could not be started again (the rig's error says why).
  bool broken() const { return failed_; }

 private:
  void run() {
    auto next = begun_ + between(rng_, kFaultEveryLeast, kFaultEveryMost);
    while (waitUntil(next)) {
      std::uniform_int_distribution<int> kinds(0, 3);
      const Kind kind = Kind(kinds(rng_));
      if (kind == Kind::Restarted) {
        const auto stopped = Clock::now();
        if (!rig_.restart(between(rng_, kAwayLeast, kAwayMost))) {
          failed_ = true;
          return;
        }
        samples_.clear();
        faults_.push_back({kind, "", seconds(stopped - begun_), seconds(Clock::now() - stopped)});
      } else if (!callFault(kind)) {
        return;
      }
      // A fault taken back is drawn again at once, so that the weather keeps its pace.
      next = !faults_.empty() && !faults_.back().met
                 ? Clock::now()
                 : std::max(Clock::now(), next + between(rng_, kFaultEveryLeast, kFaultEveryMost));
    }
  }

  // Sets a one-time fault of kind on a call in use and waits for it to meet that call (a hang:
  // holds it for a while, then lets it go); false once the run is over.
  bool callFault(Kind kind) {
    sim::FaultRule rule{.Times = 1};
    // During the transfer the upload is the only call: the next file's.
    const bool upload = uploading_;
    if (upload) {
      rule.Method = "POST";
      rule.Path = "/model-host/v1/devices/" + rig_.serial + "/artifacts/upload";
      if (kind == Kind::Dropped) {
        std::uniform_int_distribution<int64_t> after(1, kDropAfterMost);
        rule.AfterBytes = after(rng_);  // after some of its bytes
      }
    } else {
      auto calls = recentCalls();
      if (calls.empty()) return true;  // the host has not been asked yet: nothing to fault
      std::uniform_int_distribution<size_t> pick(0, calls.size() - 1);
      const auto& call = calls[pick(rng_)];
      rule.Method = call.Method;
      rule.Path = call.Path;
    }
    if (kind == Kind::Refused) {
      rule.Status = 502;
      rule.Body = R"({"detail":"bad gateway"})";
    }
    rule.Drop = kind == Kind::Dropped;
    rule.Hang = kind == Kind::Held;
    auto& faults = rig_.simulator().faults();
    (void)faults.add(rule);
    const auto set = Clock::now();
    // The rule goes from the list as it meets its call.
    while (!faults.rules().empty()) {
      if (upload ? !uploading_ : Clock::now() - set >= kFireWithin) {
        faults.clear();
        faults_.push_back({kind, rule.Method + " " + rule.Path, seconds(set - begun_), 0, false});
        return true;
      }
      if (!waitUntil(Clock::now() + 10ms)) return false;
    }
    const auto met = Clock::now();
    Fault f{kind, rule.Method + " " + rule.Path, seconds(met - begun_), 0};
    if (kind == Kind::Held) {
      const bool going = waitUntil(met + between(rng_, kHeldLeast, kHeldMost));
      faults.clear();
      f.lasted = seconds(Clock::now() - met);
      faults_.push_back(f);
      return going;
    }
    faults_.push_back(f);
    return true;
  }

  // Sleeps until at, noting how many calls the host bridge has had; false once the run is over.
  bool waitUntil(Clock::time_point at) {
    for (;;) {
      if (over_) return false;
      const auto now = Clock::now();
      samples_.push_back({now, rig_.simulator().requests().recorded()});
      while (samples_.size() > 1 && now - samples_[1].first >= kRecentCalls)
        samples_.pop_front();
      if (now >= at) return true;
      std::this_thread::sleep_for(std::min<Clock::duration>(at - now, 20ms));
    }
  }

  // The calls the host bridge had within kRecentCalls, or its last one when none came then (a
  // long call under way).
  std::vector<sim::LoggedRequest> recentCalls() const {
    const auto& log = rig_.simulator().requests();
    auto entries = log.entries();
    if (entries.empty()) return {};
    const uint64_t since = samples_.empty() ? 0 : samples_.front().second;
    const size_t n = std::clamp<size_t>(log.recorded() - since, 1, entries.size());
    return {entries.end() - ptrdiff_t(n), entries.end()};
  }

  Rig& rig_;
  std::mt19937& rng_;
  const Clock::time_point begun_;
  const std::atomic<bool>& uploading_;
  std::atomic<bool> over_{false};
  std::atomic<bool> failed_{false};
  std::deque<std::pair<Clock::time_point, uint64_t>> samples_;
  std::vector<Fault> faults_;
  std::thread thread_;
};

json::Value send(http::Client& client, const std::string& base, const std::string& method,
                 const std::string& path, std::optional<std::string> body = std::nullopt) {
  http::ClientRequest req{
      .method = method, .url = base + path, .headers = {{"X-QV-User-ID", kUser}}};
  req.body = std::move(body);
  auto res = client.send({}, req);
  return res ? json::parse(res->body).value_or(json::Value()) : json::Value();
}

struct Run {
  bool succeeded = false;
  std::string why;  // a failure: the record's status, error and message, or the bound
  std::string id;
  double seconds = 0;
  double transferSeconds = 0;                          // in the "transferring" stage
  std::vector<std::pair<std::string, double>> stages;  // each stage and how long it was shown
  std::vector<Fault> faults;
  double resentBytes = 0;
  uint64_t hostCalls = 0;
};

// One first deployment on a rig of its own; with weather when rng is given.
Run deployOnce(int index, std::mt19937* rng, const std::string& logFile) {
  Run run;
  bench::StderrToFile log(logFile);
  const std::string drive = bench::tempDir("dsx-weather-bench-drive");
  ::setenv("VELA_NETWORK_DRIVE_MOUNT", drive.c_str(), 1);  // before the service reads it
  Rig rig(index, drive, bench::tempDir("dsx-weather-bench-data"));
  if (!rig.error.empty()) {
    run.why = "rig: " + rig.error;
    return run;
  }
  http::Client client(30s);
  const double sentBefore = bytesSent();
  const auto begun = Clock::now();
  auto created = send(client, rig.base, "POST", "/api/v1/deployments",
                      R"({"serialNumber":")" + rig.serial + R"("})");
  if (!created.contains("id")) {
    run.why = "the create answered " + created.dump();
    return run;
  }
  run.id = created["id"].get<std::string>();
  std::atomic<bool> uploading{false};
  std::optional<Weather> weather;
  if (rng) weather.emplace(rig, *rng, begun, uploading);
  std::string stage;
  auto stageBegun = begun;
  for (;; std::this_thread::sleep_for(kLook)) {
    auto r = send(client, rig.base, "GET", "/api/v1/deployments/" + run.id);
    const auto now = Clock::now();
    if (!r.is_object()) r = json::Value::object();  // no answer this time: looked at again
    const std::string status = r.value("status", "");
    const std::string seen = r.value("stage", stage);
    if (seen != stage) {
      if (!stage.empty()) run.stages.push_back({stage, seconds(now - stageBegun)});
      if (stage == "transferring") run.transferSeconds += seconds(now - stageBegun);
      stage = seen;
      stageBegun = now;
      uploading = stage == "transferring";
    }
    if (status == "succeeded") {
      run.succeeded = true;
      run.seconds = seconds(now - begun);
      break;
    }
    if (status == "failed" || status == "canceled" || status == "stopped") {
      run.why = status + ": " + r.value("error", "") + " (message: " + r.value("message", "") + ")";
      break;
    }
    if (weather && weather->broken()) break;
    if (now - begun >= kRunBound) {
      run.why = "not done within 15 min, at " + stage + ": " + r.value("message", "");
      break;
    }
  }
  if (weather) {
    run.faults = weather->end();
    if (weather->broken()) {
      run.succeeded = false;
      run.why = "rig: " + rig.error;
      return run;
    }
  }
  run.resentBytes = bytesSent() - sentBefore - double(modelBytes());
  run.hostCalls = rig.hostCalls();
  return run;
}

// The service's log lines about deployment id, the last ones first cut to limit.
std::vector<std::string> logLinesOf(const std::string& logFile, const std::string& id,
                                    size_t limit) {
  std::ifstream in(logFile);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);)
    if (line.find(id) != std::string::npos || line.find("hostbridge-sim") != std::string::npos)
      lines.push_back(line);
  if (lines.size() > limit) lines.erase(lines.begin(), lines.end() - ptrdiff_t(limit));
  return lines;
}

std::string shortCall(const std::string& call, const std::string& serial) {
  std::string s = call;
  for (const std::string& cut : {std::string("/model-host/v1"), "/" + serial}) {
    if (auto at = s.find(cut); at != std::string::npos) s.erase(at, cut.size());
  }
  return s;
}

void BM_TwentyFirstDeploymentsInWeather(benchmark::State& state) {
  uint32_t seed = std::random_device{}();
  if (const char* s = std::getenv("DSX_WEATHER_SEED"))
    seed = uint32_t(std::strtoul(s, nullptr, 10));
  int runs = kFaultedRuns;
  if (const char* s = std::getenv("DSX_WEATHER_RUNS")) runs = std::max(1, std::atoi(s));
  const std::string logs = bench::tempDir("dsx-weather-bench-logs");
  const double model = double(modelBytes());
  std::printf("weather_bench: seed %u (DSX_WEATHER_SEED=%u repeats it), logs in %s\n", seed, seed,
              logs.c_str());
  std::fflush(stdout);

  for (auto _ : state) {
    const Run reference = deployOnce(0, nullptr, logs + "/run-0.log");
    if (!reference.succeeded) {
      return state.SkipWithError(("the fault-free deployment failed: " + reference.why).c_str());
    }
    const double link = reference.transferSeconds > 0 ? model / reference.transferSeconds : 0;
    std::printf(
        "fault-free: %.1f s, %llu host calls, %.0f bytes beyond the model's, link %.2f GB/s "
        "(%.1f s of transfer)\n  stages:",
        reference.seconds, (unsigned long long)reference.hostCalls, reference.resentBytes,
        link / 1e9, reference.transferSeconds);
    for (const auto& [stage, s] : reference.stages)
      std::printf(" %s %.1f", stage.c_str(), s);
    std::printf("\n%3s %8s %8s %9s %10s %9s %7s %6s %11s  %s\n", "run", "time_s", "faults",
                "fault_s", "resent_MB", "resent_s", "ratio", "calls", "calls/fault", "outcome");
    std::fflush(stdout);

    std::mt19937 rng(seed);
    int succeeded = 0, within = 0, faultsInAll = 0, ratioCount = 0, faultedCount = 0;
    double worstRatio = 0, ratioSum = 0, worstCalls = 0, callsSum = 0;
    for (int i = 1; i <= runs; ++i) {
      const std::string logFile = logs + "/run-" + std::to_string(i) + ".log";
      const Run r = deployOnce(i, &rng, logFile);
      double faultSeconds = 0;
      size_t met = 0;
      for (const auto& f : r.faults) {
        faultSeconds += f.lasted;
        met += f.met ? 1 : 0;
      }
      faultsInAll += int(met);
      const double resent = std::max(0.0, r.resentBytes);
      const double resentSeconds = link > 0 ? resent / link : 0;
      const double ratio =
          r.succeeded ? r.seconds / (reference.seconds + faultSeconds + resentSeconds) : 0;
      const double extraCalls = double(r.hostCalls) - double(reference.hostCalls);
      const double perFault = met == 0 ? 0 : extraCalls / double(met);
      if (r.succeeded) {
        ++succeeded;
        within += ratio <= kRatioTarget ? 1 : 0;
        worstRatio = std::max(worstRatio, ratio);
        ratioSum += ratio;
        ++ratioCount;
        if (met > 0) {
          worstCalls = std::max(worstCalls, perFault);
          callsSum += perFault;
          ++faultedCount;
        }
      }
      std::printf("%3d %8.1f %8zu %9.1f %10.0f %9.1f %7.3f %6llu %11.1f  %s\n", i, r.seconds, met,
                  faultSeconds, resent / 1e6, resentSeconds, ratio, (unsigned long long)r.hostCalls,
                  perFault, r.succeeded ? "succeeded" : ("FAILED " + r.why).c_str());
      for (const auto& f : r.faults) {
        std::printf("      %5.1f s %-7s", f.at, kindName(f.kind));
        if (f.met && (f.kind == Kind::Held || f.kind == Kind::Restarted))
          std::printf(" %.1f s", f.lasted);
        if (!f.call.empty())
          std::printf(" %s", shortCall(f.call, "WEATHER-" + std::to_string(i)).c_str());
        std::printf("%s\n", f.met ? "" : " (taken back: no such call came)");
      }
      std::printf("      stages:");
      for (const auto& [stage, s] : r.stages)
        std::printf(" %s %.1f", stage.c_str(), s);
      std::printf("\n");
      if (!r.succeeded) {
        for (const auto& line : logLinesOf(logFile, r.id.empty() ? "deployment" : r.id, 40))
          std::printf("      | %s\n", line.c_str());
      }
      std::fflush(stdout);
    }
    state.counters["runs"] = runs;
    state.counters["runs_succeeded"] = succeeded;
    state.counters["fault_free_s"] = reference.seconds;
    state.counters["faults"] = faultsInAll;
    state.counters["ratio_worst"] = worstRatio;
    state.counters["ratio_mean"] = ratioCount ? ratioSum / ratioCount : 0;
    state.counters["runs_within_1_10"] = within;
    state.counters["calls_per_fault_worst"] = worstCalls;
    state.counters["calls_per_fault_mean"] = faultedCount ? callsSum / faultedCount : 0;
  }
}
BENCHMARK(BM_TwentyFirstDeploymentsInWeather)
    ->Unit(benchmark::kSecond)
    ->Iterations(1)
    ->UseRealTime();

}  // namespace
