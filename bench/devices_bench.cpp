// Listing 16 online pods whose model-status answers each take 500 ms: the queries run at once,
// so the listing takes about one answer's time, not sixteen.
#include <benchmark/benchmark.h>

#include <filesystem>

#include "bench_support.hpp"
#include "dsx/catalog/model_artifacts.hpp"
#include "dsx/server.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "sim/simulator.hpp"

namespace {

using namespace dsx;

using dsx::bench::tempDir;

// Runs the simulator, the service and its HTTP server in this process and times one client's list
// requests over loopback; set-up and shutdown stay outside the timed loop.
void BM_ListSixteenSlowPods(benchmark::State& state) {
  sim::Scenario scenario;
  sim::ScenarioUser user{.ID = "bench"};
  auto files = modelArtifacts("modelscope");
  for (int i = 0; i < 16; ++i) {
    sim::ScenarioPod pod;
    pod.SerialNumber = "POD-" + std::to_string(i);
    pod.IP = "127.0.9." + std::to_string(i + 1);
    // Each pod's store gets every file of the model under role/name with its size and hash, since
    // the loop below refuses a listing that shows a model not ready.
    for (const auto& [role, list] : files->Files) {
      for (const auto& f : list)
        pod.Store.Files[role + "/" + f.Name] = {f.Size, f.SHA256};
    }
    user.Pods.push_back(pod);
  }
  scenario.Users = {user};
  auto simulator =
      sim::Simulator::start(scenario, {.drive = tempDir("dsx-bench-drive"), .speed = 1});
  if (!simulator) {
    state.SkipWithError(simulator.error().text().c_str());
    return;
  }
  (*simulator)
      ->faults()
      .add({.Method = "POST", .Path = "/model-host/v1/devices/*/artifacts/status", .DelayMs = 500});

  auto service = NewServer((*simulator)->url(), tempDir("dsx-bench-data"));
  http::Server server((*service)->Handler(), nullptr, transportLimits((*service)->timings()));
  (void)server.listen("127.0.0.1", 0);
  // serve() blocks, so it has its own thread; port 0 leaves the choice to the system, so the URL
  // takes port() after listen().
  std::thread serving([&] { (void)server.serve(); });

  http::Client client(std::chrono::seconds(30));
  http::ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/devices";
  req.headers.emplace_back("X-QV-User-ID", "bench");
  for (auto _ : state) {
    auto res = client.send({}, req);
    if (!res || res->status != 200 || res->body.find("\"modelReady\":false") != std::string::npos) {
      state.SkipWithError("listing failed");
      // Not a return: destroying the thread unjoined would end the process.
      break;
    }
  }
  server.close();
  serving.join();
  (*service)->Close();
}
// Wall time, because this thread mostly waits; five answers of 500 ms come to about 2.5 s.
BENCHMARK(BM_ListSixteenSlowPods)->Unit(benchmark::kMillisecond)->Iterations(5)->UseRealTime();

}  // namespace
