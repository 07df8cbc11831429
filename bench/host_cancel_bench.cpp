// How soon a host call returns once its context is cancelled, against a host that never
// answers: the time from cancel() to the call's return (expected well under 100 ms).
#include <benchmark/benchmark.h>

#include <chrono>
#include <thread>

#include "dsx/hostbridge/device_queries.hpp"
#include "http/server.hpp"

namespace {

using namespace dsx;

void BM_CancelAHangingHostCall(benchmark::State& state) {
  http::Server hanging(
      [](http::Request& req, http::Response& res) {
        req.context().wait();  // ends when the server closes
        res.body() = "[]";
      },
      nullptr, transportLimits(Timings{}));
  if (auto st = hanging.listen("127.0.0.1", 0); !st) {
    state.SkipWithError(st.error().text().c_str());
    return;
  }
  std::thread serving([&] { (void)hanging.serve(); });
  Timings timings;
  HostBridge host("http://127.0.0.1:" + std::to_string(hanging.port()), timings);

  for (auto _ : state) {
    auto [ctx, cancel] = Context::withCancel({});
    std::atomic<std::chrono::steady_clock::time_point> cancelledAt{};
    std::thread canceller([&, cancel = cancel] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // the request is in flight
      cancelledAt = std::chrono::steady_clock::now();
      cancel();
    });
    auto devices = fetchDevices(host, ctx, "bench");
    auto returned = std::chrono::steady_clock::now();
    canceller.join();
    if (devices || !devices.error().isCanceled()) {
      state.SkipWithError("the call was not cancelled");
      break;
    }
    state.SetIterationTime(std::chrono::duration<double>(returned - cancelledAt.load()).count());
  }
  hanging.close();
  serving.join();
}
BENCHMARK(BM_CancelAHangingHostCall)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond)
    ->Iterations(50);

}  // namespace
