// How true the whole deployment's time left (overallEtaSeconds) and share done (overallPercent)
// are where people first meet them: `make run`'s setting, the simulator at a pod's own pace
// (speed 1) and the service with its own timings, in this process.
//
// BM_TimeLeftOfTwoFirstDeployments: two deployments to empty pods one after the other: the first
// with nothing measured before (the model downloaded onto the drive, 20 GB uploaded over loopback,
// the runtime image archive downloaded and loaded, the start-up), the second with the figures the
// first measured (the files now on the drive). For each: how long it took, and the figure told at
// each quarter of that time over the time that actually remained (target: 0.75 to 1.25), and the
// mean of |told − remained| / remained over every look from the first figure to the last quarter;
// over every look after the run's first 10 s with at least 4 s to go (the figure is in whole
// seconds), the lowest and highest told / remained (target: within 0.75 to 1.25), and over the
// last 4 s the most seconds it missed by; the largest rise of the figure between looks a second
// apart (target: at most 20 %); and the longest stretch without the share done (overallPercent)
// moving (target: under 10 s). About six minutes.
//
// BM_FiguresAtTheEdgesOfSteps: runs whose steps wait where the figures used to break, each on a
// simulator of its own: a first deployment whose pod imports the runtime image for 60 s and one
// for 180 s (the service expects 40 s), one whose drive download stands still for 20 s, and a
// start right after a stop that waits 40 s for the pod to give the memory back. For each: the
// share of looks under way, once the figures were first told, that carry both (target: 100 %),
// the longest stretch without overallPercent moving (target: under 10 s but for a stall that is
// said), how many times it went back (target: 0), and the lowest and highest told / remained after
// the first 10 s (target: within 0.75 to 1.25). About twelve minutes.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cmath>
#include <thread>

#include "bench_support.hpp"
#include "core/json.hpp"
#include "dsx/server.hpp"
#include "http/client.hpp"
#include "sim/simulator.hpp"
#include "support/rig.hpp"

namespace {

using namespace dsx;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Look {
  Clock::time_point at;
  int64_t told = 0;   // overallEtaSeconds
  int percent = 0;    // overallPercent
  bool both = false;  // carries both figures
  bool underWay = false;
  bool stall = false;  // says a stall
};

// Sends one call as user "bench"; the answer's JSON (null when none).
json::Value send(http::Client& client, const std::string& base, const std::string& method,
                 const std::string& path, std::optional<std::string> body = std::nullopt) {
  http::ClientRequest req{
      .method = method, .url = base + path, .headers = {{"X-QV-User-ID", "bench"}}};
  req.body = std::move(body);
  auto res = client.send({}, req);
  return res ? json::parse(res->body).value_or(json::Value()) : json::Value();
}

// Looks at record id every 250 ms until its run has ended: the looks, the last one at its end;
// empty when it did not succeed.
std::vector<Look> followRun(http::Client& client, const std::string& base, const std::string& id) {
  std::vector<Look> looks{{Clock::now(), 0, 0}};
  for (auto until = Clock::now() + 20min; Clock::now() < until;
       std::this_thread::sleep_for(250ms)) {
    auto r = send(client, base, "GET", "/api/v1/deployments/" + id);
    const std::string status = r.value("status", "");
    looks.push_back({Clock::now(), r.value("overallEtaSeconds", int64_t{0}),
                     r.value("overallPercent", 0),
                     r.contains("overallEtaSeconds") && r.contains("overallPercent"),
                     status == "deploying" || status == "starting",
                     r.value("message", "").find("传输已停滞") != std::string::npos});
    if (status == "succeeded") return looks;
    if (status == "failed" || status == "canceled" || status == "stopped") return {};
  }
  return {};
}

// Creates a deployment to pod and follows it.
std::vector<Look> followDeployment(http::Client& client, const std::string& base,
                                   const std::string& pod) {
  auto created =
      send(client, base, "POST", "/api/v1/deployments", R"({"serialNumber":")" + pod + R"("})");
  if (!created.contains("id")) return {};
  return followRun(client, base, created["id"]);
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

// The counters of one run at the edge of its steps, named with prefix.
void reportEdges(benchmark::State& state, const std::string& prefix,
                 const std::vector<Look>& looks) {
  const auto begun = looks.front().at, ended = looks.back().at;
  auto remained = [&](const Look& l) {
    return std::chrono::duration<double>(ended - l.at).count();
  };
  int underWay = 0, both = 0, back = 0;
  bool told = false;
  double lowest = 1e9, highest = 0, still = 0;
  const Look* lastMove = nullptr;
  const Look* previous = nullptr;
  for (const auto& l : looks) {
    told = told || l.both;
    if (l.underWay && told) {
      ++underWay;
      both += l.both ? 1 : 0;
    }
    if (previous && l.underWay && previous->underWay && l.percent < previous->percent) ++back;
    if (l.underWay && l.told > 0 && l.at - begun >= 10s && remained(l) >= 4) {
      lowest = std::min(lowest, double(l.told) / remained(l));
      highest = std::max(highest, double(l.told) / remained(l));
    }
    // A stall that is said may hold the share done where it is.
    if (!lastMove || l.percent != lastMove->percent || l.stall) {
      if (lastMove && l.underWay)
        still = std::max(still, std::chrono::duration<double>(l.at - lastMove->at).count());
      lastMove = &l;
    }
    previous = &l;
  }
  state.counters[prefix + "_s"] = std::chrono::duration<double>(ended - begun).count();
  state.counters[prefix + "_both_share"] = underWay ? double(both) / underWay : -1;
  state.counters[prefix + "_longest_still_s"] = still;
  state.counters[prefix + "_steps_back"] = back;
  state.counters[prefix + "_lowest"] = lowest;
  state.counters[prefix + "_highest"] = highest;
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
  testing::Rig rig;
  if (auto st = rig.start(scenario, {.drive = drive, .speed = 1},
                          bench::tempDir("dsx-time-left-bench-data"));
      !st) {
    return state.SkipWithError(st.error().text().c_str());
  }
  const std::string base = rig.url();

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
}
BENCHMARK(BM_TimeLeftOfTwoFirstDeployments)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

// The rig, the service with its own timings on a simulator of its own at a pod's pace, with one
// empty pod of user bench.
struct EdgeRig : testing::Rig {
  explicit EdgeRig(sim::ScenarioTimings timings, const std::string& name) {
    sim::Scenario scenario;
    sim::ScenarioPod pod;
    pod.SerialNumber = "EDGE";
    pod.Name = "EDGE";
    pod.IP = bench::podNetwork() + "3";
    scenario.Users = {{.ID = "bench", .Pods = {pod}}};
    scenario.Timings = timings;
    drive = bench::tempDir("dsx-edge-bench-drive-" + name);
    ::setenv("VELA_NETWORK_DRIVE_MOUNT", drive.c_str(), 1);  // before the service reads it
    if (auto st = start(scenario, {.drive = drive, .speed = 1},
                        bench::tempDir("dsx-edge-bench-data-" + name));
        !st) {
      error = st.error().text();
      return;
    }
    base = url();
  }
  std::string error, drive, base;
};

void BM_FiguresAtTheEdgesOfSteps(benchmark::State& state) {
  http::Client client(30s);
  for (auto _ : state) {
    for (int seconds : {60, 180}) {
      sim::ScenarioTimings timings;
      timings.ImageLoadSeconds = seconds;
      EdgeRig rig(timings, "import" + std::to_string(seconds));
      if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
      auto looks = followDeployment(client, rig.base, "EDGE");
      if (looks.empty()) return state.SkipWithError("a deployment did not succeed");
      reportEdges(state, "import" + std::to_string(seconds), looks);
    }
    {
      // Once the download moves bytes, its job's answer stands still for 20 s.
      EdgeRig rig({}, "stall");
      if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
      std::thread freeze([&rig] {
        for (auto until = Clock::now() + 60s; Clock::now() < until;
             std::this_thread::sleep_for(100ms)) {
          for (auto job :
               rig.simulator->world().state().value("downloadJobs", json::Value::array())) {
            if (job.value("currentBytes", int64_t{0}) <= 0) continue;
            job.erase("user");
            (void)rig.simulator->faults().add({.Method = "GET",
                                               .Path = "/model-host/v1/artifacts/prepare/*",
                                               .Status = 200,
                                               .Body = job.dump(),
                                               .DelayMs = 0});
            std::this_thread::sleep_for(20s);
            rig.simulator->faults().clear();
            return;
          }
        }
      });
      auto looks = followDeployment(client, rig.base, "EDGE");
      freeze.join();
      if (looks.empty()) return state.SkipWithError("a deployment did not succeed");
      reportEdges(state, "stall20", looks);
    }
    {
      // Deployed, stopped, and started at once: the pod gives the memory back after 40 s.
      sim::ScenarioTimings timings;
      timings.MemoryReleaseSeconds = 40;
      EdgeRig rig(timings, "memory");
      if (!rig.error.empty()) return state.SkipWithError(rig.error.c_str());
      auto created =
          send(client, rig.base, "POST", "/api/v1/deployments", R"({"serialNumber":"EDGE"})");
      const std::string id = created.value("id", "");
      if (id.empty() || followRun(client, rig.base, id).empty())
        return state.SkipWithError("the deployment before the start did not succeed");
      send(client, rig.base, "POST", "/api/v1/deployments/" + id + "/stop");
      auto started = send(client, rig.base, "POST", "/api/v1/deployments/" + id + "/start", "{}");
      if (started.value("status", "") != "starting")
        return state.SkipWithError(("the start was refused: " + started.dump()).c_str());
      auto looks = followRun(client, rig.base, id);
      if (looks.empty()) return state.SkipWithError("the start did not succeed");
      reportEdges(state, "memory40", looks);
    }
  }
}
BENCHMARK(BM_FiguresAtTheEdgesOfSteps)->Unit(benchmark::kSecond)->Iterations(1)->UseRealTime();

}  // namespace
