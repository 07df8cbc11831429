// Managing one deployment over real HTTP against the host-bridge simulator: read, rename,
// cancel, stop, start again, the Pi Agent configuration and delete, with their refusals.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include "e2e/management_fixture.hpp"

namespace dsx {
namespace {

using namespace std::chrono_literals;

using testing::DeploymentManagementTest;
using testing::kServiceID;
using testing::modelAnswers;
using testing::parsed;
using testing::thorPod;

TEST_F(DeploymentManagementTest, TheWholeLifeOfOneDeployment) {
  begin(world());
  auto created = call("POST", "/api/v1/deployments", R"({"serialNumber":"P1"})");
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string id = parsed(created)["id"];
  const std::string path = "/api/v1/deployments/" + id;
  auto first = waitForStatus(id, kStatusSucceeded);
  ASSERT_EQ(first.Status, kStatusSucceeded) << first.Error;
  ASSERT_TRUE(modelAnswers(first.APIURL));

  // Rename: only the label changes.
  auto renamed = call("PATCH", path, R"({"deviceName":"  书房算力舱  "})");
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  EXPECT_EQ(parsed(renamed)["deviceName"], "书房算力舱");
  EXPECT_EQ(parsed(renamed)["status"], "succeeded");
  EXPECT_EQ(parsed(call("GET", path))["deviceName"], "书房算力舱");

  // Stop: the model no longer answers; the files stay.
  auto stopped = call("POST", path + "/stop");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  auto stoppedBody = parsed(stopped);
  EXPECT_EQ(stoppedBody["status"], "stopped");
  EXPECT_EQ(stoppedBody["stage"], "stopped");
  EXPECT_EQ(stoppedBody["message"], "AI 模型已停止，模型文件已保留");
  EXPECT_EQ(stoppedBody["memoryUsageBytes"], 0);
  EXPECT_EQ(stoppedBody["accessible"], false);
  EXPECT_FALSE(modelAnswers(first.APIURL));

  // Start again: no download, no upload, the same address answering.
  const size_t downloads = received("POST", "/artifacts/prepare");
  const size_t uploads = received("POST", "/artifacts/upload");
  auto started = call("POST", path + "/start");
  ASSERT_EQ(started.status, 202) << started.body;
  EXPECT_EQ(parsed(started)["status"], "starting");
  auto again = waitForStatus(id, kStatusSucceeded);
  ASSERT_EQ(again.Status, kStatusSucceeded) << again.Error;
  EXPECT_EQ(again.Stage, kStageReady);
  EXPECT_EQ(again.Progress, 100);
  EXPECT_TRUE(first.StartedAt < again.StartedAt);
  EXPECT_FALSE(again.FinishedAt.isZero());
  EXPECT_EQ(again.APIURL, first.APIURL);
  EXPECT_EQ(again.DeviceName, "书房算力舱");
  EXPECT_EQ(received("POST", "/artifacts/prepare"), downloads);
  EXPECT_EQ(received("POST", "/artifacts/upload"), uploads);
  EXPECT_TRUE(modelAnswers(again.APIURL));
  waitUntilNotRunning(id);

  // The Pi Agent configuration of the running model.
  auto config = call("GET", path + "/pi-agent-config");
  ASSERT_EQ(config.status, 200) << config.body;
  auto doc = parsed(config);
  EXPECT_EQ(doc["path"], "~/.pi/agent/models.json");
  EXPECT_EQ(doc["generated"], true);
  EXPECT_EQ(doc["config"]["providers"]["vela-3-8-27b"]["baseUrl"], again.APIURL);
  EXPECT_EQ(doc.begin().key(), "path");

  // Delete: the service leaves the pod, the record the list and the file, and the stored Pi
  // Agent configuration (it holds the API key) the data directory.
  ASSERT_TRUE(podServices("P1").contains(kServiceID));
  const std::string piAgentFile = data.path() + "/pi-agent/" + id + "-models.json";
  ASSERT_TRUE(std::filesystem::exists(piAgentFile));
  auto deleted = call("DELETE", path);
  EXPECT_EQ(deleted.status, 204) << deleted.body;
  EXPECT_EQ(deleted.body, "");
  EXPECT_FALSE(podServices("P1").contains(kServiceID)) << podServices("P1");
  EXPECT_EQ(parsed(call("GET", "/api/v1/deployments")).size(), 0u);
  EXPECT_EQ(recordsFile().find(id), std::string::npos);
  EXPECT_EQ(call("GET", path).status, 404);
  EXPECT_FALSE(std::filesystem::exists(piAgentFile));
}

TEST_F(DeploymentManagementTest, DispatchRefusals) {
  begin(world());
  addRecord("mine", "P1", kStatusSucceeded);
  addRecord("theirs", "B1", kStatusSucceeded, "bob");
  struct Case {
    std::string method, path, body, user;
    long status;
    std::string error;  // empty: an empty body
  } cases[] = {
      {"GET", "/api/v1/deployments/mine", "", "", 401, "user identity is required"},
      {"GET", "/api/v1/deployments/", "", "alice", 400, "deployment id is required"},
      {"GET", "/api/deployments/", "", "alice", 400, "deployment id is required"},
      {"GET", "/api/v1/deployments/mine/stop/now", "", "alice", 404,
       "deployment endpoint not found"},
      {"POST", "/api/v1/deployments/mine/restart", "", "alice", 404,
       "deployment endpoint not found"},
      {"PUT", "/api/v1/deployments/mine", "", "alice", 405, ""},
      {"POST", "/api/v1/deployments/mine", "", "alice", 405, ""},
      {"GET", "/api/v1/deployments/mine/cancel", "", "alice", 405, ""},
      {"GET", "/api/v1/deployments/mine/stop", "", "alice", 405, ""},
      {"DELETE", "/api/v1/deployments/mine/start", "", "alice", 405, ""},
      {"POST", "/api/v1/deployments/mine/pi-agent-config", "", "alice", 405, ""},
      // Another user's deployment is a missing one, whatever the operation.
      {"GET", "/api/v1/deployments/theirs", "", "alice", 404, "deployment not found"},
      {"PATCH", "/api/v1/deployments/theirs", R"({"deviceName":"x"})", "alice", 404,
       "deployment not found"},
      {"DELETE", "/api/v1/deployments/theirs", "", "alice", 404, "deployment not found"},
      {"POST", "/api/v1/deployments/theirs/cancel", "", "alice", 404, "deployment not found"},
      {"POST", "/api/v1/deployments/theirs/stop", "", "alice", 404, "deployment not found"},
      {"POST", "/api/v1/deployments/theirs/start", "", "alice", 404, "deployment not found"},
      {"GET", "/api/v1/deployments/theirs/pi-agent-config", "", "alice", 404,
       "deployment not found"},
      // Renames.
      {"PATCH", "/api/v1/deployments/mine", R"({"deviceName":"x","colour":"red"})", "alice", 400,
       "json: unknown field \"colour\""},
      {"PATCH", "/api/v1/deployments/mine", R"({"deviceName":"   "})", "alice", 400,
       "device name must not be empty"},
      {"PATCH", "/api/v1/deployments/mine", R"({"deviceName":")" + std::string(81 * 3, 'a') + "\"}",
       "alice", 400, "device name is too long"},
      // The requirements route is not an id.
      {"GET", "/api/v1/deployments/requirements", "", "alice", 400, "serialNumber is required"},
  };
  for (const auto& c : cases) {
    auto r = call(c.method, c.path, c.body, c.user);
    EXPECT_EQ(r.status, c.status) << c.method << " " << c.path << ": " << r.body;
    if (c.error.empty()) {
      EXPECT_EQ(r.body, "") << c.method << " " << c.path;
    } else {
      EXPECT_EQ(parsed(r)["error"], c.error) << c.method << " " << c.path;
    }
  }

  // Names are counted in code points: 80 Chinese characters (240 bytes) pass, 81 do not.
  std::string eighty;
  for (int i = 0; i < 80; ++i)
    eighty += "舱";
  auto ok = call("PATCH", "/api/deployments/mine", R"({"deviceName":")" + eighty + "\"}");
  EXPECT_EQ(ok.status, 200) << ok.body;
  EXPECT_EQ(parsed(ok)["deviceName"], eighty);
  auto tooLong = call("PATCH", "/api/deployments/mine", R"({"deviceName":")" + eighty + "舱\"}");
  EXPECT_EQ(tooLong.status, 400);
  EXPECT_EQ(record("mine").DeviceName, eighty);
  EXPECT_EQ(record("theirs").DeviceName, "pod B1");

  // Cancelling a finished deployment changes nothing; stopping a failed one asks nobody.
  addRecord("failed", "P1", kStatusFailed);
  auto cancel = call("POST", "/api/v1/deployments/mine/cancel");
  EXPECT_EQ(cancel.status, 200);
  EXPECT_EQ(parsed(cancel)["status"], "succeeded");
  auto stop = call("POST", "/api/v1/deployments/failed/stop");
  EXPECT_EQ(stop.status, 409);
  EXPECT_EQ(parsed(stop)["error"], "只有已启动的 AI 模型可以停止");
  auto start = call("POST", "/api/v1/deployments/failed/start");
  EXPECT_EQ(start.status, 409);
  EXPECT_EQ(parsed(start)["error"], "只有已停止的 AI 模型可以启动");
  EXPECT_EQ(received("POST", "/process/stop"), 0u);
}

TEST_F(DeploymentManagementTest, CancelWhileDeployingEndsTheRunAndHoldsTheRecord) {
  const std::string id = beginCrawlingDeployment();
  ASSERT_FALSE(id.empty());
  waitFor(id, [](const DeploymentRecord& r) { return !r.CurrentFile.empty(); });

  auto canceled = call("POST", "/api/v1/deployments/" + id + "/cancel");
  ASSERT_EQ(canceled.status, 200) << canceled.body;
  EXPECT_EQ(parsed(canceled)["status"], "canceled");
  EXPECT_EQ(parsed(canceled)["message"], "部署已中止");
  waitUntilNotRunning(id);
  auto after = record(id);
  EXPECT_EQ(after.Status, kStatusCanceled);
  EXPECT_EQ(after.Stage, kStageCanceled);
  EXPECT_EQ(after.Message, "部署已中止");
  EXPECT_TRUE(after.Error.empty()) << after.Error;
  // An ended record shows no live figures of the step it was in.
  for (auto key : {"currentFile", "currentBytes", "totalBytes", "speedBytesPerSecond", "etaSeconds",
                   "overallEtaSeconds"})
    EXPECT_FALSE(parsed(canceled).contains(key)) << key << ": " << canceled.body;
  // Cancelling again is no error and changes nothing.
  EXPECT_EQ(parsed(call("POST", "/api/v1/deployments/" + id + "/cancel"))["finishedAt"],
            parsed(canceled)["finishedAt"]);
}

TEST_F(DeploymentManagementTest, DeleteCancelsARunOrRemovesTheService) {
  sim::Scenario sc = world(/*modelInstalled=*/false);
  sc.Timings.DownloadBytesPerSecond = 1;
  begin(sc, 100);

  // While deploying: the run ends, the pod is not asked.
  auto created = call("POST", "/api/v1/deployments", R"({"serialNumber":"P1"})");
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string running = parsed(created)["id"];
  waitFor(running, [](const DeploymentRecord& r) { return r.Stage == kStageDownloading; });
  EXPECT_EQ(call("DELETE", "/api/v1/deployments/" + running).status, 204);
  waitUntilNotRunning(running);
  EXPECT_FALSE(service->records().copy(running));
  EXPECT_EQ(received("DELETE", "/services/"), 0u);

  // Stopped, its service directory already gone: both shapes of the host's answer count as
  // removed. Any other failure keeps the record.
  struct Case {
    std::string name;
    std::optional<sim::FaultRule> fault;  // none: the simulator's own 400 {"err": ...}
    long status;
  } cases[] = {
      {"pod's own answer", std::nullopt, 204},
      {"bridge's 502 around it",
       sim::FaultRule{
           .Method = "DELETE",
           .Path = "/model-host/v1/devices/P1/services/*",
           .Status = 502,
           .Body =
               R"({"detail":"External service delete failed: 400 Bad Request: {\"err\":\"SERVICE DIRECORY NOT FOUND\"}"})"},
       204},
      {"other failure",
       sim::FaultRule{.Method = "DELETE",
                      .Path = "/model-host/v1/devices/P1/services/*",
                      .Status = 500,
                      .Body = R"({"detail":"disk is read-only"})"},
       502},
  };
  for (const auto& c : cases) {
    simulator->faults().clear();
    if (c.fault) {
      ASSERT_TRUE(simulator->faults().add(*c.fault));
    }
    addRecord("gone", "P1", kStatusStopped);
    auto r = call("DELETE", "/api/v1/deployments/gone");
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    EXPECT_EQ(service->records().copy("gone").has_value(), c.status != 204) << c.name;
    if (c.status == 502) {
      EXPECT_EQ(parsed(r)["error"], "删除 AI 模型文件失败: 主程序处理请求时出错") << c.name;
    }
  }
}

TEST_F(DeploymentManagementTest, FailedRestartsEndStoppedWithTheReason) {
  sim::Scenario sc = world();
  sc.Users[0].Pods.push_back(thorPod("OWN", testing::processLoopback(250)));
  testing::installModel(sc.Users[0].Pods.back());
  sc.Users[0].Pods.back().Services[kServiceID] = {.MemoryUsage = 80 * sim::kGiB};
  sc.Users[0].Pods.push_back(thorPod("BROKEN", testing::processLoopback(251)));
  testing::installModel(sc.Users[0].Pods.back());
  sc.Users[0].Pods.back().DeployFailure = "CUDA error: out of memory";
  begin(sc);

  auto expectStoppedWith = [&](const std::string& id, std::string_view error) {
    auto r = waitFor(id, [](const DeploymentRecord& r) { return r.Status != kStatusStarting; });
    EXPECT_EQ(r.Status, kStatusStopped) << id;
    EXPECT_EQ(r.Stage, kStageStopped) << id;
    EXPECT_EQ(r.Message, "AI 模型启动失败，模型文件已保留") << id;
    EXPECT_NE(r.Error.find(error), std::string::npos) << id << ": " << r.Error;
    EXPECT_FALSE(r.Accessible);
    waitUntilNotRunning(id);
  };

  // The pod is listed offline when the restart asks for it.
  addRecord("offline", "P1", kStatusStopped);
  auto listing = simulator->world().devices("alice");
  for (auto& d : listing)
    d.Online = false;
  ASSERT_TRUE(simulator->faults().add({.Method = "GET",
                                       .Path = "/model-host/v1/devices",
                                       .Status = 200,
                                       .Body = json::encode(json::toJSON(listing))}));
  ASSERT_EQ(call("POST", "/api/v1/deployments/offline/start").status, 202);
  expectStoppedWith("offline", "算力舱离线或没有可用 LAN IP");
  simulator->faults().clear();

  // The model files were removed from the pod: nothing is deployed.
  sim::Scenario emptied = scenario;
  emptied.Users[0].Pods[0].Store.Files.clear();
  simulator->world().replace(emptied);
  addRecord("emptied", "P1", kStatusStopped);
  ASSERT_EQ(call("POST", "/api/v1/deployments/emptied/start", "").status, 202);
  expectStoppedWith("emptied", "算力舱模型缓存不完整，请重新部署以恢复模型文件");
  EXPECT_EQ(received("POST", "/services/deploy"), 0u);

  // This package's own service still runs: the user is asked first, the record stays.
  addRecord("own", "OWN", kStatusStopped);
  auto refused = call("POST", "/api/v1/deployments/own/start", "{}");
  ASSERT_EQ(refused.status, 409) << refused.body;
  auto body = parsed(refused);
  EXPECT_EQ(body["requiresStop"], true);
  EXPECT_EQ(body["requiresConfirmation"], true);
  EXPECT_EQ(body["error"], "检测到当前 AI 模型服务；请确认停止后再启动。");
  EXPECT_TRUE(body.contains("requiredMemoryBytes")) << body;
  EXPECT_EQ(record("own").Status, kStatusStopped);
  EXPECT_EQ(call("POST", "/api/v1/deployments/own/start", R"({"colour":1})").status, 400);

  // The pod's deploy fails: its error is the reason.
  addRecord("broken", "BROKEN", kStatusStopped);
  ASSERT_EQ(call("POST", "/api/v1/deployments/broken/start").status, 202);
  expectStoppedWith("broken", "out of memory");
  EXPECT_EQ(record("broken").Error.find("启动AI模型失败"), std::string::npos);
}

TEST_F(DeploymentManagementTest, PiAgentConfigurationIsServedOnceTheDeploymentSucceeded) {
  begin(world());
  addRecord("stopped", "P1", kStatusStopped);
  addRecord("queued", "P1", kStatusQueued);
  {
    service->records().edit(
        [](RecordStore& store) { store.records().at("queued")->APIURL.clear(); });
  }
  EXPECT_EQ(parsed(call("GET", "/api/v1/deployments/queued/pi-agent-config"))["error"],
            "部署完成后才能生成 Pi Agent 配置");

  // Not yet written: written now, and a record the store may change keeps the mark.
  auto r = call("GET", "/api/v1/deployments/stopped/pi-agent-config");
  ASSERT_EQ(r.status, 200) << r.body;
  EXPECT_EQ(parsed(r)["generated"], true);
  EXPECT_TRUE(record("stopped").PiAgentConfigReady);
  auto copy = std::filesystem::path(data.path()) / "pi-agent" / "stopped-models.json";
  EXPECT_TRUE(std::filesystem::exists(copy));
}

}  // namespace
}  // namespace dsx

namespace dsx {
namespace {

TEST_F(DeploymentManagementTest, ACancelOrStartThatCannotBeWrittenChangesNothing) {
  const std::string id = beginCrawlingDeployment();
  ASSERT_FALSE(id.empty());
  addRecord("stopped-one", "P1", kStatusStopped);

  ASSERT_TRUE(testing::blockRecordsWrites(service->dataPath()));
  auto cancel = call("POST", "/api/v1/deployments/" + id + "/cancel");
  EXPECT_EQ(cancel.status, 500) << cancel.body;
  EXPECT_EQ(record(id).Status, kStatusDeploying) << "the run goes on, and the record says so";
  EXPECT_TRUE(service->deployments().runs().running(id));

  auto start = call("POST", "/api/v1/deployments/stopped-one/start", R"({"stopExisting":true})");
  EXPECT_EQ(start.status, 500) << start.body;
  EXPECT_EQ(record("stopped-one").Status, kStatusStopped);
  EXPECT_FALSE(service->deployments().runs().running("stopped-one"));

  std::filesystem::remove(temporaryFileFor(service->dataPath()));
  EXPECT_EQ(call("POST", "/api/v1/deployments/" + id + "/cancel").status, 200);
  waitUntilNotRunning(id);
}

// A pod that does not answer keeps only the requests that need it waiting: another user's list
// and devices answer at once however many of the first user's lists wait for it.
TEST_F(DeploymentManagementTest, AHungPodKeepsOnlyItsOwnUserWaiting) {
  begin(world());
  addRecord("alice-1", "P1", kStatusSucceeded);
  addRecord("bob-1", "B1", kStatusSucceeded, "bob");
  for (const char* path : {"/model-host/v1/devices/P1/*", "/model-host/v1/devices/P1/*/*",
                           "/model-host/v1/devices/P1/*/*/*"})
    ASSERT_TRUE(simulator->faults().add({.Path = path, .Hang = true}));
  std::vector<std::thread> waiting;
  for (int i = 0; i < 20; ++i)
    waiting.emplace_back([&] { call("GET", "/api/v1/deployments"); });
  std::this_thread::sleep_for(500ms);  // they all wait for P1

  for (const char* path : {"/api/v1/deployments", "/api/v1/devices"}) {
    for (int i = 0; i < 3; ++i) {
      const auto start = SteadyClock::now();
      auto r = call("GET", path, "", "bob");
      EXPECT_EQ(r.status, 200) << path << " " << r.body;
      // A bound far beyond the usual latency (the benchmark measures it), far below P1's 20 s.
      EXPECT_LT(SteadyClock::now() - start, 5s) << path << " waited for another user's pod";
    }
  }
  simulator->faults().clear();  // the hung calls end, and alice's lists answer
  for (auto& t : waiting)
    t.join();
}

}  // namespace
}  // namespace dsx
