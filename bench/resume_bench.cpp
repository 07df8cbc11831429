// How long a user waits, beyond the downtime itself, for a deployment to go on after a restart
// of the service. The service runs as its own process against the simulator (at ten times a
// pod's pace, on a pod of its own holding the model files); it is ended (SIGKILL, SIGTERM) while
// the deployment imports the runtime image and again while the model service starts, then
// started again on the same data. From the moment it listens again:
//   - changed_s: until the run tells a step of its own (a log entry beyond the one saying it
//     goes on; target: within 3 s);
//   - moving_s: until the bar moves on (overallPercent above what the records file said at the
//     end);
// each the largest over the four ends, and every deployment must still succeed (failures: 0).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <thread>

#include "bench_support.hpp"
#include "core/json.hpp"
#include "dsx/records/records_file.hpp"
#include "http/client.hpp"
#include "sim/simulator.hpp"

namespace {

using namespace dsx;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kUser = "bench";

json::Value getRecord(http::Client& client, const bench::ServiceProcess& svc,
                      const std::string& id) {
  http::ClientRequest req{.method = "GET",
                          .url = svc.url("/api/v1/deployments/" + id),
                          .headers = {{"X-QV-User-ID", kUser}}};
  auto res = client.send({}, req);
  if (!res || res->status != 200) return json::Value();
  return json::parse(res->body).value_or(json::Value());
}

// Waits (limit at most) until the record satisfies done; the record then, or null.
template <class Done>
json::Value waitRecord(http::Client& client, const bench::ServiceProcess& svc,
                       const std::string& id, Done done, Clock::duration limit = 120s) {
  for (auto until = Clock::now() + limit; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    auto r = getRecord(client, svc, id);
    if (r.is_object() && done(r)) return r;
  }
  return json::Value();
}

// The record as the records file holds it, or a default record.
DeploymentRecord stored(const std::string& dataDir, const std::string& id) {
  std::ifstream in(dataDir + "/deployments.json");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (auto records = decodeRecordsFile(text)) {
    for (const auto& r : *records)
      if (r.ID == id) return r;
  }
  return {};
}

// Waits (20 s at most) until the port takes connections; when it first did.
Clock::time_point waitListening(int port) {
  for (auto until = Clock::now() + 20s; Clock::now() < until; std::this_thread::sleep_for(1ms)) {
    if (int fd = bench::connectLoopback(uint16_t(port)); fd >= 0) {
      ::close(fd);
      break;
    }
  }
  return Clock::now();
}

void BM_WaitAfterARestart(benchmark::State& state) {
  const std::string drive = bench::tempDir("dsx-resume-bench-drive");
  const std::string data = bench::tempDir("dsx-resume-bench-data");
  auto simulator = sim::Simulator::start(bench::podsHoldingTheModel(kUser, "RESUME", 2),
                                         {.drive = drive, .speed = 10});
  if (!simulator) {
    state.SkipWithError(simulator.error().text().c_str());
    return;
  }
  const int port = 40000 + static_cast<int>((::getpid() + 11) % 20000);
  http::Client client(10s);
  double changedMax = 0, movingMax = 0;
  int failures = 0;
  for (auto _ : state) {
    for (int sig : {SIGKILL, SIGTERM}) {
      auto svc = std::make_unique<bench::ServiceProcess>((*simulator)->url(), data, drive, port);
      waitListening(port);
      http::ClientRequest create{.method = "POST",
                                 .url = svc->url("/api/v1/deployments"),
                                 .headers = {{"X-QV-User-ID", kUser}},
                                 .body = std::string(R"({"serialNumber":")") +
                                         (sig == SIGKILL ? "RESUME-1" : "RESUME-2") + "\"}"};
      auto created = client.send({}, create);
      if (!created || created->status != 202) {
        std::fprintf(stderr, "resume_bench: the create answered %d %s\n",
                     created ? created->status : 0, created ? created->body.c_str() : "");
        ++failures;
        continue;
      }
      const std::string id = json::parse(created->body).value_or(json::Value()).value("id", "");
      for (const char* stage : {"loading", "loading_weights"}) {
        if (waitRecord(client, *svc, id, [&](const json::Value& r) {
              return r.value("stage", "") == stage;
            }).is_null()) {
          ++failures;
          break;
        }
        std::this_thread::sleep_for(500ms);  // into the step
        svc->end(sig);
        const DeploymentRecord atEnd = stored(data, id);
        svc = std::make_unique<bench::ServiceProcess>((*simulator)->url(), data, drive, port);
        const Clock::time_point listening = waitListening(port);
        auto changed = waitRecord(client, *svc, id, [&](const json::Value& r) {
          return r["logs"].size() > atEnd.Logs.size() + 1;  // beyond the line saying it goes on
        });
        const Clock::time_point changedAt = Clock::now();
        auto moving = waitRecord(client, *svc, id, [&](const json::Value& r) {
          return r.value("overallPercent", 0) > atEnd.OverallPercent ||
                 r.value("status", "") == "succeeded";
        });
        const Clock::time_point movingAt = Clock::now();
        const double changedAfter = std::chrono::duration<double>(changedAt - listening).count();
        const double movingAfter = std::chrono::duration<double>(movingAt - listening).count();
        changedMax = std::max(changedMax, changedAfter);
        movingMax = std::max(movingMax, movingAfter);
        if (changed.is_null() || moving.is_null()) ++failures;
        std::fprintf(stderr, "resume_bench: %s in %s: changed after %.2f s, moving after %.2f s\n",
                     sig == SIGKILL ? "SIGKILL" : "SIGTERM", stage, changedAfter, movingAfter);
      }
      auto ended = waitRecord(client, *svc, id, [](const json::Value& r) {
        const std::string s = r.value("status", "");
        return s == "succeeded" || s == "failed" || s == "canceled";
      });
      if (ended.value("status", "") != "succeeded") {
        ++failures;
        std::fprintf(stderr, "resume_bench: the deployment ended %s\n", ended.dump().c_str());
      }
    }
  }
  state.counters["changed_s"] = changedMax;
  state.counters["moving_s"] = movingMax;
  state.counters["failures"] = failures;
}

BENCHMARK(BM_WaitAfterARestart)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace
