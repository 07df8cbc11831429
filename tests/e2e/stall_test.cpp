// A byte step that stops moving says so over real HTTP against the simulator: the download job's
// progress frozen by the host, or the pod no longer taking the model upload; the record's speed
// shows 0 and its message says the transfer stalls and what it waits for; when bytes flow again
// the step's own message returns.
#include <gtest/gtest.h>

#include "dsx/artifacts/stall_watch.hpp"
#include "e2e/management_fixture.hpp"

namespace dsx::stall {
namespace {

using namespace std::chrono_literals;

constexpr std::string_view kJobs = "/model-host/v1/artifacts/prepare/";

struct StallTest : testing::DeploymentManagementTest {
  json::Value get(const std::string& id) {
    return testing::parsed(call("GET", "/api/v1/deployments/" + id));
  }
  // Waits (30 s at most) until the record over HTTP satisfies done; the record then.
  json::Value waitShows(const std::string& id,
                        const std::function<bool(const json::Value&)>& done) {
    json::Value r;
    for (auto until = SteadyClock::now() + 30s; SteadyClock::now() < until;
         std::this_thread::sleep_for(50ms)) {
      r = get(id);
      if (done(r)) return r;
    }
    ADD_FAILURE() << "not shown: " << r.dump();
    return r;
  }
  // The download job the service polls, from the host calls so far ("" before the first poll).
  std::string jobPolled() {
    for (const auto& r : simulator->requests().entries()) {
      if (r.Method == "GET" && r.Path.starts_with(kJobs)) return r.Path.substr(kJobs.size());
    }
    return "";
  }
};

TEST_F(StallTest, ADownloadThatMovesNoByteSaysItStallsUntilBytesFlowAgain) {
  sim::Scenario sc = world(/*modelInstalled=*/false);
  sc.Timings.DownloadBytesPerSecond = 2'000'000;
  Timings timings = testing::quickTimings();
  timings.transferStall = 1s;
  start(sc, timings, 1);
  auto created = call("POST", "/api/v1/deployments", R"({"serialNumber":"P1"})");
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string id = testing::parsed(created).value("id", "");
  waitShows(id, [](const json::Value& r) { return r.value("speedBytesPerSecond", 0) > 0; });
  std::string job;
  for (auto until = SteadyClock::now() + 10s; job.empty() && SteadyClock::now() < until;)
    job = jobPolled();
  ASSERT_FALSE(job.empty());

  // The host keeps answering, but its job no longer advances.
  const json::Value frozen = {{"jobId", job},
                              {"status", "running"},
                              {"root", "/"},
                              {"progress", 10},
                              {"currentBytes", 4'000},
                              {"totalBytes", 40'000'000'000},
                              {"speedBytesPerSecond", 2'000'000},
                              {"etaSeconds", 20'000},
                              {"message", "正在下载模型文件"}};
  ASSERT_TRUE(simulator->faults().add(
      {.Method = "GET", .Path = std::string(kJobs) + job, .Status = 200, .Body = frozen.dump()}));
  auto stalled = waitShows(id, [](const json::Value& r) {
    return r.value("message", "").find("停滞") != std::string::npos;
  });
  EXPECT_NE(stalled.value("message", "").find(kWaitingForDownload), std::string::npos)
      << stalled.dump();
  EXPECT_EQ(stalled.value("speedBytesPerSecond", 0), 0) << stalled.dump();
  EXPECT_EQ(stalled.value("etaSeconds", 0), 0) << stalled.dump();

  simulator->faults().clear();
  auto flowing = waitShows(id, [](const json::Value& r) {
    return r.value("message", "").find("停滞") == std::string::npos &&
           r.value("speedBytesPerSecond", 0) > 0;
  });
  EXPECT_EQ(flowing.value("status", ""), "deploying") << flowing.dump();
  ASSERT_EQ(call("POST", "/api/v1/deployments/" + id + "/cancel").status, 200);
}

TEST_F(StallTest, AnUploadThePodStopsTakingSaysItStallsUntilBytesFlowAgain) {
  Timings timings = testing::quickTimings();
  timings.transferStall = 1s;
  start(world(/*modelInstalled=*/false), timings, 1000);
  // The pod takes the first MiB of the first model file, then nothing for 4 s, then the rest.
  ASSERT_TRUE(simulator->faults().add({.Method = "POST",
                                       .Path = "/model-host/v1/devices/*/artifacts/upload",
                                       .DelayMs = 4000,
                                       .Times = 1,
                                       .AfterBytes = 1 << 20}));
  auto created = call("POST", "/api/v1/deployments", R"({"serialNumber":"P1"})");
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string id = testing::parsed(created).value("id", "");

  auto stalled = waitShows(id, [](const json::Value& r) {
    return r.value("message", "").find(kWaitingForTransfer) != std::string::npos;
  });
  EXPECT_NE(stalled.value("message", "").find("停滞"), std::string::npos) << stalled.dump();
  EXPECT_EQ(stalled.value("speedBytesPerSecond", 0), 0) << stalled.dump();
  EXPECT_EQ(stalled.value("etaSeconds", 0), 0) << stalled.dump();

  // The pod takes the rest of the file where it stopped: the words go, bytes move again.
  auto flowing = waitShows(id, [](const json::Value& r) {
    return r.value("message", "").find("停滞") == std::string::npos &&
           r.value("speedBytesPerSecond", 0) > 0;
  });
  EXPECT_EQ(flowing.value("status", ""), "deploying") << flowing.dump();
  EXPECT_EQ(flowing.value("stage", ""), "transferring") << flowing.dump();
  ASSERT_EQ(call("POST", "/api/v1/deployments/" + id + "/cancel").status, 200);
}

}  // namespace
}  // namespace dsx::stall
