// The record list the screens poll: 200 records spread over 2, 5 or 20 pods whose host answers
// each take 50 ms. Each pod is asked its three questions once, and different pods at the same
// time, so the list takes about three answers' time however many pods there are.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <thread>

#include "bench_support.hpp"
#include "dsx/server.hpp"
#include "http/client.hpp"
#include "sim/simulator.hpp"
#include "support/rig.hpp"

namespace {

using namespace dsx;

using dsx::bench::tempDir;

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
  testing::Rig rig;
  if (auto st = rig.start(scenario, {.drive = tempDir("dsx-list-bench-drive"), .speed = 1},
                          tempDir("dsx-list-bench-data"));
      !st) {
    state.SkipWithError(st.error().text().c_str());
    return;
  }
  for (const char* path :
       {"/model-host/v1/devices/*/resources", "/model-host/v1/devices/*/process/status",
        "/model-host/v1/devices/*/services/*/resources"}) {
    rig.simulator->faults().add({.Method = "GET", .Path = path, .DelayMs = 50});
  }

  rig.service->records().edit([&](RecordStore& store) {
    for (int i = 0; i < 200; ++i) {
      auto r = std::make_shared<DeploymentRecord>(newDeploymentRecord(rig.service->apiKey()));
      r->ID = "rec-" + std::to_string(i);
      r->UserID = "bench";
      r->SerialNumber = "POD-" + std::to_string(i % pods);
      r->Status = kStatusSucceeded;
      r->StartedAt = Time::now().addSeconds(-i);
      store.records()[r->ID] = r;
    }
  });

  http::Client client(std::chrono::seconds(30));
  http::ClientRequest req;
  req.url = rig.url("/api/v1/deployments");
  req.headers.emplace_back("X-QV-User-ID", "bench");
  for (auto _ : state) {
    auto res = client.send({}, req);
    if (!res || res->status != 200) {
      state.SkipWithError("listing failed");
      break;
    }
  }
}
BENCHMARK(BM_ListTwoHundredRecords)
    ->Arg(2)
    ->Arg(5)
    ->Arg(20)
    ->Unit(benchmark::kMillisecond)
    ->Iterations(5)
    ->UseRealTime();

}  // namespace
