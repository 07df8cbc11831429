// The record list the screens poll: 200 records spread over 2, 5 or 20 pods whose host answers
// each take 50 ms. Each pod is asked its three questions once, and different pods at the same
// time, so the list takes about three answers' time however many pods there are.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <thread>

#include "bench_support.hpp"
#include "dsx/server.hpp"
#include "http/client.hpp"
#include "http/server.hpp"
#include "sim/simulator.hpp"

namespace {

using namespace dsx;

using dsx::bench::tempDir;

// Times one client fetching the whole list over loopback, in a separate run for each pod count;
// the simulator answers for the pods, and the records are put straight into the service's store
// instead of being deployed.
void BM_ListTwoHundredRecords(benchmark::State& state) {
  const int pods = static_cast<int>(state.range(0));
  sim::Scenario scenario;
  sim::ScenarioUser user{.ID = "bench"};
  for (int i = 0; i < pods; ++i) {
    sim::ScenarioPod pod;
    pod.SerialNumber = "POD-" + std::to_string(i);
    pod.IP = "127.0.10." + std::to_string(i + 1);
    user.Pods.push_back(pod);
  }
  scenario.Users = {user};
  auto simulator =
      sim::Simulator::start(scenario, {.drive = tempDir("dsx-list-bench-drive"), .speed = 1});
  if (!simulator) {
    state.SkipWithError(simulator.error().text().c_str());
    return;
  }
  // With these delays a pod's three answers in a row take 150 ms; asking 20 pods one after another
  // would take 3 s, and asking anew for each of the 200 records 30 s.
  for (const char* path :
       {"/model-host/v1/devices/*/resources", "/model-host/v1/devices/*/process/status",
        "/model-host/v1/devices/*/services/*/resources"}) {
    (*simulator)->faults().add({.Method = "GET", .Path = path, .DelayMs = 50});
  }

  auto service = NewServer((*simulator)->url(), tempDir("dsx-list-bench-data"));
  (*service)->records().edit([&](RecordStore& store) {
    for (int i = 0; i < 200; ++i) {
      auto r = std::make_shared<DeploymentRecord>(newDeploymentRecord((*service)->apiKey()));
      r->ID = "rec-" + std::to_string(i);
      r->UserID = "bench";
      // Records go round the pods: 2 pods hold 100 each, 5 hold 40 and 20 hold 10, so only the
      // number of pods varies between runs.
      r->SerialNumber = "POD-" + std::to_string(i % pods);
      r->Status = kStatusSucceeded;
      // Start times lie about a second apart, from rec-0, the newest, to rec-199, some 199 s
      // earlier.
      r->StartedAt = Time::now().addSeconds(-i);
      store.records()[r->ID] = r;
    }
  });
  http::Server server((*service)->Handler(), nullptr, transportLimits((*service)->timings()));
  (void)server.listen("127.0.0.1", 0);
  std::thread serving([&] { (void)server.serve(); });

  http::Client client(std::chrono::seconds(30));
  http::ClientRequest req;
  req.url = "http://127.0.0.1:" + std::to_string(server.port()) + "/api/v1/deployments";
  req.headers.emplace_back("X-QV-User-ID", "bench");
  for (auto _ : state) {
    auto res = client.send({}, req);
    if (!res || res->status != 200) {
      state.SkipWithError("listing failed");
      break;
    }
  }
  // close() comes first so that serve() returns and the join can end; the service closes only
  // after the serving thread is gone.
  server.close();
  serving.join();
  (*service)->Close();
}
BENCHMARK(BM_ListTwoHundredRecords)
    ->Arg(2)
    ->Arg(5)
    ->Arg(20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

}  // namespace
