// How true the whole deployment's time left (overallEtaSeconds) is where people first meet it:
// `make run`'s setting, the simulator at a pod's own pace (speed 1) and the service with its own
// timings, in this process. Two deployments to empty pods one after the other: the first with
// nothing measured before (the model downloaded onto the drive, 20 GB uploaded over loopback,
// the runtime image archive downloaded and loaded, the start-up), the second with the figures the
// first measured (the files now on the drive). For each: how long it took, and the figure told at
// each quarter of that time over the time that actually remained (target: 0.75 to 1.25), and the
// mean of |told − remained| / remained over every look from the first figure to the last quarter;
// over every look after the run's first 10 s with at least 4 s to go (the figure is in whole
// seconds), the lowest and highest told / remained (target: within 0.75 to 1.25), and over the
// last 4 s the most seconds it missed by; the largest rise of the figure between looks a second
// apart (target: at most 20 %); and the longest stretch without the share done (overallPercent)
// moving (target: under 10 s). About four minutes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "bench_support.hpp"
#include "core/json.hpp"
#include "dsx/server.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "sim/simulator.hpp"

namespace {

using namespace dsx;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Look {
  Clock::time_point at;
  int64_t told = 0;  // overallEtaSeconds
  int percent = 0;   // overallPercent
};

// Creates a deployment to pod and looks at it every 250 ms until it has ended: the looks, the
// last one at its end; empty when it did not succeed.
std::vector<Look> followDeployment(http::Client& client, const std::string& base,
                                   const std::string& pod) {
  auto send = [&](const std::string& method, const std::string& path,
                  std::optional<std::string> body = std::nullopt) {
    http::ClientRequest req{
        .method = method, .url = base + path, .headers = {{"X-QV-User-ID", "bench"}}};
    req.body = std::move(body);
    auto res = client.send({}, req);
    return res ? json::parse(res->body).value_or(json::Value()) : json::Value();
  };
  auto created = send("POST", "/api/v1/deployments", R"({"serialNumber":")" + pod + R"("})");
  if (!created.contains("id")) return {};
  const std::string id = created["id"];
  std::vector<Look> looks{{Clock::now(), 0, 0}};
  for (auto until = Clock::now() + 20min; Clock::now() < until;
       std::this_thread::sleep_for(250ms)) {
    auto r = send("GET", "/api/v1/deployments/" + id);
    looks.push_back(
        {Clock::now(), r.value("overallEtaSeconds", int64_t{0}), r.value("overallPercent", 0)});
    const std::string status = r.value("status", "");
    if (status == "succeeded") return looks;
    if (status == "failed" || status == "canceled") return {};
  }
  return {};
}

// The counters of one deployment, named with prefix.
void report(benchmark::State& state, const std::string& prefix, const std::vector<Look>& looks) {
  const auto begun = looks.front().at, ended = looks.back().at;
  auto remained = [&](const Look& l) {
    return std::chrono::duration<double>(ended - l.at).count();
  };
  state.counters[prefix + "_s"] = std::chrono::duration<double>(ended - begun).count();
  for (int quarter = 1; quarter <= 3; ++quarter) {
    const auto at = begun + (ended - begun) * quarter / 4;
    auto look = std::find_if(looks.begin(), looks.end(), [&](const Look& l) { return l.at >= at; });
    state.counters[prefix + "_q" + std::to_string(quarter)] = double(look->told) / remained(*look);
  }
  double errors = 0;
  int counted = 0;
  const auto lastQuarter = begun + (ended - begun) * 3 / 4;
  for (const auto& l : looks) {
    if (l.told <= 0 || l.at > lastQuarter) continue;
    errors += std::abs(double(l.told) - remained(l)) / remained(l);
    ++counted;
  }
  state.counters[prefix + "_mean_error"] = counted ? errors / counted : -1;

  double lowest = 1e9, highest = 0, highestRemained = 0, endMiss = 0, rise = 0, still = 0;
  const Look* lastMove = nullptr;
  for (size_t i = 0; i < looks.size(); ++i) {
    const Look& l = looks[i];
    if (l.told <= 0) continue;
    // The figure is in whole seconds: a quarter of what remains is within its reach from 4 s
    // left; nearer the end, how many seconds it missed by.
    if (l.at - begun >= 10s && remained(l) < 4) {
      endMiss = std::max(endMiss, std::abs(double(l.told) - remained(l)));
    } else if (l.at - begun >= 10s) {
      lowest = std::min(lowest, double(l.told) / remained(l));
      if (double(l.told) / remained(l) > highest) {
        highest = double(l.told) / remained(l);
        highestRemained = remained(l);
      }
    }
    // The look a second before this one.
    for (size_t j = i; j-- > 0;) {
      if (l.at - looks[j].at < 1s) continue;
      if (looks[j].told > 0) rise = std::max(rise, double(l.told) / double(looks[j].told) - 1);
      break;
    }
    if (!lastMove || l.percent != lastMove->percent) {
      if (lastMove)
        still = std::max(still, std::chrono::duration<double>(l.at - lastMove->at).count());
      lastMove = &l;
    }
  }
  state.counters[prefix + "_lowest"] = lowest;
  state.counters[prefix + "_highest"] = highest;
  state.counters[prefix + "_highest_remained_s"] = highestRemained;  // where it was told
  state.counters[prefix + "_last_4s_miss_s"] = endMiss;
  state.counters[prefix + "_largest_rise"] = rise;
  state.counters[prefix + "_longest_still_s"] = still;
}

void BM_TimeLeftOfTwoFirstDeployments(benchmark::State& state) {
  sim::Scenario scenario;
  sim::ScenarioUser user{.ID = "bench"};
  for (const char* serial : {"FIRST", "SECOND"}) {
    sim::ScenarioPod pod;
    pod.SerialNumber = serial;
    pod.Name = serial;
    pod.IP = bench::podNetwork() + (serial[0] == 'F' ? "1" : "2");
    user.Pods.push_back(pod);
  }
  scenario.Users = {user};
  const std::string drive = bench::tempDir("dsx-time-left-bench-drive");
  ::setenv("VELA_NETWORK_DRIVE_MOUNT", drive.c_str(), 1);  // before the service reads it
  auto simulator = sim::Simulator::start(scenario, {.drive = drive, .speed = 1});
  if (!simulator) return state.SkipWithError(simulator.error().text().c_str());
  auto service = NewServer((*simulator)->url(), bench::tempDir("dsx-time-left-bench-data"));
  if (!service) return state.SkipWithError(service.error().text().c_str());
  Server& s = **service;
  http::Server server(
      s.Handler(), [&s](const http::Request& req) { return s.isQuick(req); },
      transportLimits(s.timings()));
  (void)server.listen("127.0.0.1", 0);
  std::thread serving([&] { (void)server.serve(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(server.port());

  http::Client client(30s);
  for (auto _ : state) {
    for (const char* pod : {"FIRST", "SECOND"}) {
      auto looks = followDeployment(client, base, pod);
      if (looks.empty()) {
        state.SkipWithError("a deployment did not succeed");
        break;
      }
      report(state, pod[0] == 'F' ? "first" : "second", looks);
    }
  }
  server.close();
  serving.join();
  s.Close();
}
BENCHMARK(BM_TimeLeftOfTwoFirstDeployments)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
