// The service as the screens use it, as its own process against the simulator:
//   - fifty screens open at once, each polling the record list and one record every 200 ms while
//     two deployments run: list latency p50 and p99 (target: p99 at most 100 ms), error answers
//     (target: none), and how much longer the two deployments take than without the load;
//   - the same screens while every host answer takes 20 ms longer: list latency p50 and p99
//     (target: p99 at most 50 ms) and host calls per second (target: about 3 questions × 2 pods
//     plus the deployments' own calls, whatever the number of screens);
//   - resident memory of the service when idle after start (target: under 16 MiB), after one
//     finished deployment and after twenty (target: no growth from one to the next).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "bench_support.hpp"
#include "core/json.hpp"
#include "dsx/catalog/model_artifacts.hpp"
#include "http/client.hpp"
#include "sim/simulator.hpp"

namespace {

using namespace dsx;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

using dsx::bench::tempDir;

double residentMiB(pid_t pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stod(line.substr(6)) / 1024.0;
  }
  return 0;
}

using dsx::bench::ServiceProcess;

http::ClientResponse call(http::Client& client, const std::string& method, const std::string& url,
                          std::optional<std::string> body = std::nullopt) {
  http::ClientRequest req{.method = method, .url = url, .headers = {{"X-QV-User-ID", "bench"}}};
  req.body = std::move(body);
  auto res = client.send({}, req);
  return res ? *res : http::ClientResponse{};
}

// Creates a deployment to pod and waits until it has ended; false when it did not succeed.
bool deploy(http::Client& client, const ServiceProcess& svc, const std::string& pod) {
  auto created = call(client, "POST", svc.url("/api/v1/deployments"),
                      R"({"serialNumber":")" + pod + R"(","stopExisting":true})");
  if (created.status != 202) return false;
  auto id = (*json::parse(created.body))["id"].get<std::string>();
  for (auto until = Clock::now() + 120s; Clock::now() < until; std::this_thread::sleep_for(20ms)) {
    auto r = call(client, "GET", svc.url("/api/v1/deployments/" + id));
    auto doc = json::parse(r.body);
    if (!doc || !doc->contains("status")) continue;
    std::string status = (*doc)["status"];
    if (status == "succeeded") return true;
    if (status == "failed" || status == "canceled") return false;
  }
  return false;
}

// Two deployments at once, one per pod: how long until both succeeded (0 when one did not).
double deployBoth(const ServiceProcess& svc) {
  auto began = Clock::now();
  std::atomic<bool> ok{true};
  std::vector<std::jthread> runs;
  for (const char* pod : {"POD-A", "POD-B"}) {
    runs.emplace_back([&, pod] {
      http::Client client(30s);
      if (!deploy(client, svc, pod)) ok = false;
    });
  }
  runs.clear();
  return ok ? std::chrono::duration<double>(Clock::now() - began).count() : 0;
}

// Two pods holding the model files, for user "bench".
sim::Scenario twoPods() {
  sim::Scenario scenario;
  sim::ScenarioUser user{.ID = "bench"};
  auto files = modelArtifacts("modelscope");
  for (const char* serial : {"POD-A", "POD-B"}) {
    sim::ScenarioPod pod;
    pod.SerialNumber = serial;
    pod.IP = std::string("127.0.11.") + (serial[4] == 'A' ? "1" : "2");
    for (const auto& [role, list] : files->Files) {
      for (const auto& f : list)
        pod.Store.Files[role + "/" + f.Name] = {f.Size, f.SHA256};
    }
    user.Pods.push_back(pod);
  }
  scenario.Users = {user};
  return scenario;
}

// Fifty screens polling the list every 200 ms until stop: the list latencies (sorted) and the
// error answers; separately those of the requests sent after a warm-up, once every pod in the
// list has been asked at least once.
struct Screens {
  std::atomic<bool> stop{false};
  std::atomic<int> errors{0};
  std::mutex mu;
  const Clock::time_point started = Clock::now();
  Clock::duration warmUp = Clock::duration::max();
  std::vector<double> listMs;
  std::vector<double> warmListMs;
  std::vector<std::jthread> threads;

  explicit Screens(const ServiceProcess& svc, Clock::duration warmUpFor = Clock::duration::max())
      : warmUp(warmUpFor) {
    for (int i = 0; i < 50; ++i) {
      threads.emplace_back([this, &svc] {
        http::Client screen(30s);
        while (!stop) {
          auto began = Clock::now();
          auto list = call(screen, "GET", svc.url("/api/v1/deployments"));
          double ms = std::chrono::duration<double, std::milli>(Clock::now() - began).count();
          if (list.status != 200) ++errors;
          auto doc = json::parse(list.body);
          if (doc && !doc->empty()) {
            auto one = call(screen, "GET",
                            svc.url("/api/v1/deployments/" + (*doc)[0]["id"].get<std::string>()));
            if (one.status != 200) ++errors;
          }
          {
            std::lock_guard lock(mu);
            listMs.push_back(ms);
            if (began - started >= warmUp) warmListMs.push_back(ms);
          }
          std::this_thread::sleep_for(200ms);
        }
      });
    }
  }
  void end() {
    stop = true;
    threads.clear();
  }
  double percentile(double p) const { return bench::percentile(listMs, p); }
  double warmPercentile(double p) const { return bench::percentile(warmListMs, p); }
};

bool waitUp(http::Client& client, const ServiceProcess& svc) {
  for (int i = 0; i < 200; ++i, std::this_thread::sleep_for(20ms)) {
    if (call(client, "GET", svc.url("/api/v1/health")).status == 200) return true;
  }
  return false;
}

void BM_FiftyScreensAndTwentyDeployments(benchmark::State& state) {
  sim::Scenario scenario = twoPods();
  std::string drive = tempDir("dsx-load-bench-drive");
  auto simulator = sim::Simulator::start(scenario, {.drive = drive, .speed = 200});
  if (!simulator) return state.SkipWithError(simulator.error().text().c_str());

  for (auto _ : state) {
    ServiceProcess svc((*simulator)->url(), tempDir("dsx-load-bench-data"), drive,
                       40000 + static_cast<int>(::getpid() % 20000));
    http::Client client(30s);
    if (!waitUp(client, svc)) return state.SkipWithError("the service did not start");
    std::this_thread::sleep_for(500ms);
    state.counters["idle_rss_MiB"] = residentMiB(svc.pid);

    const double quiet = deployBoth(svc);

    // Fifty screens polling while two deployments run.
    Screens screens(svc);
    const double loaded = deployBoth(svc);
    screens.end();
    auto pct = [&](double p) { return screens.percentile(p); };
    state.counters["list_p50_ms"] = pct(0.50);
    state.counters["list_p99_ms"] = pct(0.99);
    state.counters["error_answers"] = screens.errors.load();
    state.counters["deploy_s_quiet"] = quiet;
    state.counters["deploy_s_loaded"] = loaded;
    state.counters["loaded_over_quiet"] = quiet > 0 ? loaded / quiet : 0;

    // Twenty deployments, one after another, on one pod.
    double afterFirst = 0;
    for (int i = 1; i <= 20; ++i) {
      if (!deploy(client, svc, "POD-A")) return state.SkipWithError("a deployment failed");
      if (i == 1) afterFirst = residentMiB(svc.pid);
    }
    state.counters["rss_after_1_MiB"] = afterFirst;
    state.counters["rss_after_20_MiB"] = residentMiB(svc.pid);
  }
}
BENCHMARK(BM_FiftyScreensAndTwentyDeployments)->Unit(benchmark::kSecond)->Iterations(1);

void BM_FiftyScreensSlowHost(benchmark::State& state) {
  std::string drive = tempDir("dsx-slow-host-bench-drive");
  auto simulator = sim::Simulator::start(twoPods(), {.drive = drive, .speed = 200});
  if (!simulator) return state.SkipWithError(simulator.error().text().c_str());
  // Every host answer, at any depth of path, 20 ms later.
  std::string path = "/model-host/v1";
  for (int depth = 0; depth < 6; ++depth) {
    path += "/*";
    (void)(*simulator)->faults().add({.Path = path, .DelayMs = 20});
  }
  for (auto _ : state) {
    ServiceProcess svc((*simulator)->url(), tempDir("dsx-slow-host-bench-data"), drive,
                       40000 + static_cast<int>((::getpid() + 7) % 20000));
    http::Client client(30s);
    if (!waitUp(client, svc)) return state.SkipWithError("the service did not start");
    // The first requests after the records appear wait for the pods' first answers (a round trip
    // to the slow host that nothing can save); the host calls and the warm figures are counted
    // from 2 s on.
    Screens screens(svc, 2s);
    std::jthread deployments([&] { deployBoth(svc); });
    std::this_thread::sleep_for(2s);
    const uint64_t before = (*simulator)->requests().recorded();
    std::this_thread::sleep_for(5s);
    const double callsPerSecond = double((*simulator)->requests().recorded() - before) / 5;
    deployments.join();
    screens.end();
    state.counters["list_p50_ms"] = screens.percentile(0.50);
    state.counters["list_p99_ms"] = screens.percentile(0.99);
    state.counters["warm_list_p50_ms"] = screens.warmPercentile(0.50);
    state.counters["warm_list_p99_ms"] = screens.warmPercentile(0.99);
    state.counters["host_calls_per_s"] = callsPerSecond;
    state.counters["error_answers"] = screens.errors.load();
  }
}
BENCHMARK(BM_FiftyScreensSlowHost)->Unit(benchmark::kSecond)->Iterations(1);

}  // namespace
