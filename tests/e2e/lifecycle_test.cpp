// One owner for a deployment's life, over real HTTP against the simulator: actions on one pod
// raced with slow host calls end with the records and the pod agreeing, a run cancelled or
// deleted while its service starts leaves no model running, and work cut short by a restart of
// the service goes on when it is back (or, taken up too often, is shown as interrupted).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "dsx/catalog/runtime_image.hpp"
#include "dsx/metrics/service_metrics.hpp"
#include "dsx/records/interruption.hpp"
#include "dsx/records/records_file.hpp"
#include "e2e/management_fixture.hpp"

namespace dsx {
namespace {

using namespace std::chrono_literals;

using testing::kServiceID;
using testing::parsed;

struct LifecycleTest : testing::DeploymentManagementTest {
  // The state of the model service on the simulated pod P1: "running", "stopped", "deploying",
  // "failed", or "" when the pod has none.
  std::string serviceState() {
    json::Value services = podServices("P1");
    if (!services.contains(kServiceID)) return "";
    return services[kServiceID].value("state", "");
  }

  // Waits (10 s at most) until the pod's service is in one of the states.
  std::string waitForService(std::initializer_list<std::string_view> states) {
    std::string now;
    for (auto until = SteadyClock::now() + 10s; SteadyClock::now() < until;
         std::this_thread::sleep_for(10ms)) {
      now = serviceState();
      for (auto s : states)
        if (now == s) return now;
    }
    return now;
  }

  // Runs call on a thread of its own; its answer arrives through the future.
  std::future<testing::HttpResult> later(const std::string& method, const std::string& path,
                                         const std::string& body = "") {
    return std::async(std::launch::async,
                      [this, method, path, body] { return call(method, path, body); });
  }

  // A deployment to P1 that went all the way, then its service stopped. Its id.
  std::string stoppedDeployment() {
    begin(world(), 200);
    auto created = call("POST", "/api/v1/deployments", R"({"serialNumber":"P1"})");
    EXPECT_EQ(created.status, 202) << created.body;
    std::string id = parsed(created)["id"];
    EXPECT_EQ(waitForStatus(id, kStatusSucceeded).Status, kStatusSucceeded);
    EXPECT_EQ(call("POST", "/api/v1/deployments/" + id + "/stop").status, 200);
    waitUntilNotRunning(id);
    return id;
  }

  // No run is left and the records and the pod agree: the service runs exactly when a record of
  // the pod says "succeeded"; no record says work is going.
  void expectRecordsAndPodAgree() {
    for (auto until = SteadyClock::now() + 10s;
         service->tasks().size() > 0 && SteadyClock::now() < until;
         std::this_thread::sleep_for(10ms)) {
    }
    EXPECT_EQ(service->tasks().size(), 0u) << "a run is left";
    bool succeeded = false;
    for (const auto& [id, r] : testing::allRecords(*service)) {
      if (r.SerialNumber != "P1") continue;
      EXPECT_FALSE(statusBlocksDeployment(r.Status)) << id << " " << r.Status;
      succeeded = succeeded || r.Status == kStatusSucceeded;
    }
    EXPECT_EQ(serviceState() == "running", succeeded) << podServices("P1");
  }

  void slowHost(const std::string& method, const std::string& path, int64_t ms) {
    ASSERT_TRUE(simulator->faults().add({.Method = method, .Path = path, .DelayMs = ms}));
  }
};

TEST_F(LifecycleTest, DeleteRacingAStartLeavesNoModelRunning) {
  const std::string id = stoppedDeployment();
  const std::string path = "/api/v1/deployments/" + id;
  slowHost("DELETE", "/model-host/v1/devices/P1/services/*", 1500);

  auto deleted = later("DELETE", path);
  std::this_thread::sleep_for(300ms);
  auto started = call("POST", path + "/start", R"({"stopExisting":true})");
  EXPECT_EQ(deleted.get().status, 204);
  EXPECT_EQ(started.status, 404) << "the start waited for the delete: " << started.body;
  EXPECT_EQ(serviceState(), "");
  EXPECT_FALSE(std::filesystem::exists(data.path() + "/pi-agent/" + id + "-models.json"));
  expectRecordsAndPodAgree();
}

TEST_F(LifecycleTest, DeleteRacingACreateKeepsTheNewDeployment) {
  sim::Scenario sc = world();
  sc.Timings.MemoryReleaseSeconds = 0;  // the deleted service's memory is free at once
  begin(sc, 200);
  auto first = call("POST", "/api/v1/deployments", R"({"serialNumber":"P1"})");
  ASSERT_EQ(first.status, 202) << first.body;
  const std::string old = parsed(first)["id"];
  ASSERT_EQ(waitForStatus(old, kStatusSucceeded).Status, kStatusSucceeded);
  waitUntilNotRunning(old);
  slowHost("DELETE", "/model-host/v1/devices/P1/services/*", 1500);

  auto deleted = later("DELETE", "/api/v1/deployments/" + old);
  std::this_thread::sleep_for(300ms);
  auto created =
      call("POST", "/api/v1/deployments", R"({"serialNumber":"P1","stopExisting":true})");
  EXPECT_EQ(deleted.get().status, 204);
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string fresh = parsed(created)["id"];
  EXPECT_NE(fresh, old) << "the deleted record is not taken over";
  EXPECT_EQ(waitForStatus(fresh, kStatusSucceeded).Status, kStatusSucceeded);
  EXPECT_EQ(serviceState(), "running");
  expectRecordsAndPodAgree();
}

TEST_F(LifecycleTest, AStopRacingAStartNeverOverwritesTheRestart) {
  const std::string id = stoppedDeployment();
  const std::string path = "/api/v1/deployments/" + id;
  slowHost("POST", "/model-host/v1/devices/P1/process/stop", 1500);

  auto stopped = later("POST", path + "/stop");
  std::this_thread::sleep_for(300ms);
  auto started = call("POST", path + "/start");
  EXPECT_EQ(stopped.get().status, 200);
  ASSERT_EQ(started.status, 202) << "the start waited for the stop: " << started.body;
  // While the restart runs, the pod is busy for a new deployment and a stop is refused.
  auto busy = call("POST", "/api/v1/deployments", R"({"serialNumber":"P1","stopExisting":true})");
  EXPECT_EQ(busy.status, 409) << busy.body;
  EXPECT_EQ(parsed(busy)["deploymentId"], id);
  EXPECT_EQ(call("POST", path + "/stop").status, 409);

  EXPECT_EQ(waitForStatus(id, kStatusSucceeded).Status, kStatusSucceeded);
  EXPECT_EQ(serviceState(), "running");
  expectRecordsAndPodAgree();
}

// Cancel and delete while the host deploys the service: our call is aborted, the host goes on,
// so the service is stopped or removed again.
// A stop the service makes for a run (a redeploy stopping the model that runs) notes the memory
// coming back as a user's stop does: a create right after that redeploy was cancelled, while the
// pod still gives the memory back, waits for it instead of refusing for it.
TEST_F(LifecycleTest, MemoryARunFreesCountsAsComingBackAfterItsCancel) {
  sim::Scenario sc = world();
  sc.Timings.MemoryReleaseSeconds = 4000;  // four seconds at this pace
  begin(sc, 1000);
  auto created = call("POST", "/api/v1/deployments", R"({"serialNumber":"P1"})");
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string id = parsed(created)["id"];
  ASSERT_EQ(waitForStatus(id, kStatusSucceeded).Status, kStatusSucceeded);

  const size_t stops = received("POST", "/process/stop");
  auto redeploy =
      call("POST", "/api/v1/deployments", R"({"serialNumber":"P1","stopExisting":true})");
  ASSERT_EQ(redeploy.status, 202) << redeploy.body;
  for (auto until = SteadyClock::now() + 10s;
       received("POST", "/process/stop") == stops && SteadyClock::now() < until;
       std::this_thread::sleep_for(2ms)) {
  }
  ASSERT_EQ(waitForService({"stopped", ""}), "stopped");
  EXPECT_EQ(call("POST", "/api/v1/deployments/" + id + "/cancel").status, 200);
  waitUntilNotRunning(id);

  std::this_thread::sleep_for(100ms);
  auto again = call("POST", "/api/v1/deployments", R"({"serialNumber":"P1"})");
  ASSERT_EQ(again.status, 202) << again.body;
  EXPECT_EQ(waitForStatus(parsed(again)["id"], kStatusSucceeded).Status, kStatusSucceeded);
}

TEST_F(LifecycleTest, CancelOrDeleteDuringTheServiceDeployLeavesNoModelRunning) {
  for (const bool remove : {false, true}) {
    SCOPED_TRACE(remove ? "delete" : "cancel");
    begin(world(), 10);  // the start-up takes about five seconds
    auto created = call("POST", "/api/v1/deployments", R"({"serialNumber":"P1"})");
    ASSERT_EQ(created.status, 202) << created.body;
    const std::string id = parsed(created)["id"];
    ASSERT_EQ(waitForService({"deploying"}), "deploying");

    if (remove) {
      EXPECT_EQ(call("DELETE", "/api/v1/deployments/" + id).status, 204);
      EXPECT_EQ(waitForService({""}), "");
    } else {
      auto canceled = call("POST", "/api/v1/deployments/" + id + "/cancel");
      EXPECT_EQ(parsed(canceled)["status"], "canceled");
      EXPECT_EQ(waitForService({"stopped", ""}), "stopped");
      waitUntilNotRunning(id);
      EXPECT_EQ(record(id).Status, kStatusCanceled);
    }
    expectRecordsAndPodAgree();
    http.reset();
    service->Close();
    service.reset();
    simulator.reset();
  }
}

TEST_F(LifecycleTest, ACancelledDownloadJobIsCancelledWhileItsPollIsInFlight) {
  const std::string id = beginCrawlingDeployment();
  ASSERT_FALSE(id.empty());
  slowHost("GET", "/model-host/v1/artifacts/prepare/*", 1000);
  std::this_thread::sleep_for(300ms);  // the next poll now waits for its answer
  EXPECT_EQ(call("POST", "/api/v1/deployments/" + id + "/cancel").status, 200);
  for (auto until = SteadyClock::now() + 5s;
       received("POST", "/cancel") == 0 && SteadyClock::now() < until;
       std::this_thread::sleep_for(10ms)) {
  }
  EXPECT_EQ(received("POST", "/cancel"), 1u);
}

// A shutdown leaves the deployment under way and its download job going on the host; the service
// started again follows that job instead of starting another, and a cancel is obeyed as ever.
TEST_F(LifecycleTest, ADeploymentGoesOnAfterAShutdownFollowingItsDownloadJob) {
  const std::string id = beginCrawlingDeployment();
  ASSERT_FALSE(id.empty());
  const DeploymentRecord before =
      waitFor(id, [](const DeploymentRecord& r) { return !r.HostJobs.empty(); });
  http.reset();
  service->Close();
  EXPECT_EQ(received("POST", "/cancel"), 0u) << "the download job was cancelled";
  auto stored = decodeRecordsFile(recordsFile());
  ASSERT_TRUE(stored);
  ASSERT_EQ(stored->size(), 1u);
  const DeploymentRecord& kept = stored->front();
  EXPECT_EQ(kept.Status, kStatusDeploying);
  EXPECT_TRUE(kept.FinishedAt.isZero());
  ASSERT_EQ(kept.HostJobs.size(), 1u) << recordsFile();
  EXPECT_EQ(kept.HostJobs[0].Step, kJobModelDownload);

  service.reset();
  restartService();
  const size_t prepared = received("POST", "/artifacts/prepare");
  auto resumed =
      waitFor(id, [](const DeploymentRecord& r) { return r.Stage == kStageDownloading; });
  EXPECT_EQ(resumed.Status, kStatusDeploying);
  EXPECT_EQ(resumed.StartedAt, before.StartedAt);
  EXPECT_EQ(resumed.Resumes, 1);
  std::this_thread::sleep_for(300ms);  // a few polls of the job
  EXPECT_EQ(received("POST", "/artifacts/prepare"), prepared) << "a second download was started";
  EXPECT_GT(received("GET", "/artifacts/prepare/" + kept.HostJobs[0].ID), 0u);
  size_t resumedLogs = 0;
  for (const auto& log : record(id).Logs)
    resumedLogs += log.Message == kDeployResumedLog;
  EXPECT_EQ(resumedLogs, 1u);

  EXPECT_EQ(call("POST", "/api/v1/deployments/" + id + "/cancel").status, 200);
  for (auto until = SteadyClock::now() + 5s;
       received("POST", "/cancel") == 0 && SteadyClock::now() < until;
       std::this_thread::sleep_for(10ms)) {
  }
  EXPECT_EQ(received("POST", "/cancel"), 1u) << "the followed job was not cancelled";
  EXPECT_EQ(record(id).Status, kStatusCanceled);
}

// Work found going at start goes on under the same record: a deployment and a restart of a stopped
// service both end "succeeded". A run already taken up kMaxResumes times ends as interrupted
// instead, its log saying why, and the user can go on from there.
TEST_F(LifecycleTest, WorkFoundGoingAtStartGoesOnUnlessTakenUpTooOften) {
  auto make = [](const std::string& id, std::string_view status, const std::string& serial) {
    DeploymentRecord r = newDeploymentRecord(kDefaultAPIKey);
    r.ID = id;
    r.UserID = "alice";
    r.SerialNumber = serial;
    r.Mode = "custom";
    r.Concurrency = 1;
    r.ContextLength = 65536;
    r.Status = status;
    r.Stage = status == kStatusStarting ? kStageLoadingWeights : kStageTransferring;
    r.Progress = 47;
    r.OverallPercent = 40;
    r.OverallETASeconds = 120;
    r.StartedAt = Time::fromUnix(Time::now().unixSeconds() - 60);
    return r;
  };
  std::vector<DeploymentRecord> before = {make("deploying", kStatusDeploying, "P1"),
                                          make("starting", kStatusStarting, "B1"),
                                          make("looping", kStatusDeploying, "Q")};
  before[1].UserID = "bob";
  before[2].Resumes = kMaxResumes;
  std::vector<const DeploymentRecord*> pointers;
  for (const auto& r : before)
    pointers.push_back(&r);
  std::ofstream(data.path() + "/deployments.json") << encodeRecordsFile(pointers);

  auto interruptedRuns = [](std::string_view kind) {
    return static_cast<uint64_t>(serviceMetrics().runs.with({kind, kOutcomeInterrupted}).Value());
  };
  const uint64_t deploysBefore = interruptedRuns(kRunKindDeploy);
  sim::Scenario sc = world();
  testing::installModel(sc.Users[1].Pods[0]);
  begin(sc, 200);
  EXPECT_EQ(interruptedRuns(kRunKindDeploy) - deploysBefore, 1u);

  auto looping = record("looping");
  EXPECT_EQ(looping.Status, kStatusFailed);
  EXPECT_EQ(looping.Message, kMessageDeployInterrupted);
  EXPECT_EQ(looping.Error, kDeployInterruptedError);
  ASSERT_GE(looping.Logs.size(), 2u);
  EXPECT_EQ(looping.Logs[looping.Logs.size() - 2].Message, kResumesExhaustedLog);

  for (const auto& [id, log] :
       {std::pair{"deploying", kDeployResumedLog}, std::pair{"starting", kStartResumedLog}}) {
    SCOPED_TRACE(id);
    auto going = record(id);
    if (statusBlocksDeployment(going.Status)) {
      EXPECT_GE(going.OverallPercent, 40) << going.Stage << ": the bar went back";
    }
    auto ended = waitForStatus(id, kStatusSucceeded);
    EXPECT_EQ(ended.StartedAt, before[0].StartedAt) << "the same run, begun when it was";
    EXPECT_TRUE(ended.HostJobs.empty()) << id;
    EXPECT_EQ(ended.Resumes, 0) << id << ": counted anew by the next run";
    size_t told = 0;
    for (const auto& entry : ended.Logs)
      told += entry.Message == log;
    EXPECT_EQ(told, 1u) << id;
  }
  EXPECT_NE(recordsFile().find("\"status\": \"succeeded\""), std::string::npos);
}

}  // namespace
}  // namespace dsx
