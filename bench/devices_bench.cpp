// Listing 16 online pods whose model-status answers each take 500 ms: the queries run at once,
// so the listing takes about one answer's time, not sixteen.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench_support.hpp"
#include "dsx/catalog/model_artifacts.hpp"
#include "dsx/server.hpp"
#include "http/client.hpp"
#include "sim/simulator.hpp"
#include "support/rig.hpp"

namespace {

using namespace dsx;

using dsx::bench::tempDir;

void BM_ListSixteenSlowPods(benchmark::State& state) {
  sim::Scenario scenario;
  sim::ScenarioUser user{.ID = "bench"};
  auto files = modelArtifacts("modelscope");
  for (int i = 0; i < 16; ++i) {
    sim::ScenarioPod pod;
    pod.SerialNumber = "POD-" + std::to_string(i);
    pod.IP = "127.0.9." + std::to_string(i + 1);
    // Each pod's store holds every listed file under "role/name" with its catalog size and hash,
    // so that the check in the timed loop can demand that no pod reports its model as not ready.
    for (const auto& [role, list] : files->Files) {
      for (const auto& f : list)
        pod.Store.Files[role + "/" + f.Name] = {f.Size, f.SHA256};
    }
    user.Pods.push_back(pod);
  }
  scenario.Users = {user};
  testing::Rig rig;
  if (auto st = rig.start(scenario, {.drive = tempDir("dsx-bench-drive"), .speed = 1},
                          tempDir("dsx-bench-data"));
      !st) {
    state.SkipWithError(st.error().text().c_str());
    return;
  }
  rig.simulator->faults().add(
      {.Method = "POST", .Path = "/model-host/v1/devices/*/artifacts/status", .DelayMs = 500});

  // Even asked one after another, sixteen 500 ms answers add up to 8 s, well inside this timeout,
  // so lost concurrency shows as a longer time and not as an error.
  http::Client client(std::chrono::seconds(30));
  http::ClientRequest req;
  req.url = rig.url("/api/v1/devices");
  req.headers.emplace_back("X-QV-User-ID", "bench");
  for (auto _ : state) {
    auto res = client.send({}, req);
    // A 200 alone is not enough: one pod shown as not ready fails the run. The match is on raw
    // text, so it relies on JSON without a space after the colon.
    if (!res || res->status != 200 || res->body.find("\"modelReady\":false") != std::string::npos) {
      state.SkipWithError("listing failed");
      break;
    }
  }
}
// Real time, because the thread being timed mostly waits for the answer and its CPU time would
// hide the delay.
BENCHMARK(BM_ListSixteenSlowPods)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
