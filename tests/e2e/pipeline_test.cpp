// Deployment runs against the host-bridge simulator: a queued record carried to its end, in
// process, through the service's own state, host client and task owner.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "dsx/pipeline/run_deployment.hpp"
#include "dsx/records/records_file.hpp"
#include "e2e/pipeline_fixture.hpp"
#include "http/client.hpp"
#include "http/server.hpp"

namespace dsx {
namespace {

using namespace std::chrono_literals;
using testing::PipelineTest;
using testing::thorPod;

// The model answers a chat completion at apiURL with the record's key.
void expectModelAnswers(const std::string& apiURL, const std::string& key) {
  auto answer = testing::httpRequest(
      "POST", apiURL + "/chat/completions",
      R"({"model":"vela-3.8-27b-uncensored","messages":[{"role":"user","content":"hello"}]})",
      {"Content-Type: application/json", "Authorization: Bearer " + key});
  EXPECT_EQ(answer.status, 200) << answer.body;
  auto doc = json::parse(answer.body);
  ASSERT_TRUE(doc) << answer.body;
  EXPECT_FALSE((*doc)["choices"][0]["message"]["content"].get<std::string>().empty());
}

TEST_F(PipelineTest, EmptyPodToSucceededThenASecondRunReusesEverything) {
  begin(world());
  auto id = queue("P1");
  ASSERT_TRUE(deployments->start(id));
  auto w = follow(id);
  w.expectMonotonic();
  const auto& done = w.last();
  ASSERT_EQ(done.Status, kStatusSucceeded) << done.Error;
  EXPECT_EQ(done.Stage, kStageReady);
  EXPECT_EQ(done.Progress, 100);
  EXPECT_EQ(done.Message, "部署成功");
  for (auto stage : {"checking", "downloading", "transferring", "pulling", "starting",
                     "loading_weights", "initializing_kv", "compiling_kernels", "health_check"}) {
    EXPECT_TRUE(w.sawStage(stage)) << stage;
  }
  auto pod = service->devices().find(kUser, "P1");
  ASSERT_TRUE(pod);
  EXPECT_EQ(done.APIURL, "http://" + pod->IP + ":8005/v1");
  EXPECT_TRUE(done.Accessible);
  EXPECT_TRUE(done.PiAgentConfigReady);
  EXPECT_EQ(done.PiAgentConfigPath, "~/.pi/agent/models.json");
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(data.path()) / "pi-agent" /
                                      (id + "-models.json")));
  EXPECT_FALSE(done.FinishedAt.isZero());
  EXPECT_FALSE(deployments->running(id));
  expectModelAnswers(done.APIURL, done.APIKey);

  // A second deployment to the same pod finds the files in place.
  size_t downloads = received("POST", "/artifacts/prepare");
  size_t uploads = received("POST", "/artifacts/upload");
  auto again = queue("P1", /*stopExisting=*/true);  // the first one's service runs
  ASSERT_TRUE(deployments->start(again));
  auto w2 = follow(again);
  w2.expectMonotonic();
  EXPECT_EQ(w2.last().Status, kStatusSucceeded) << w2.last().Error;
  // The user is told their running model is stopped, whatever stage the record shows, and the
  // log names it with the memory it gives back.
  bool toldTheStop = false;
  for (const auto& r : w2.states)
    toldTheStop = toldTheStop || r.Message == "停止目标算力舱已有模型服务并等待内存释放";
  EXPECT_TRUE(toldTheStop);
  bool loggedTheStop = false;
  for (const auto& log : w2.last().Logs)
    loggedTheStop = loggedTheStop || (log.Message.starts_with("已停止 Vela 3.8 27B，释放约 ") &&
                                      log.Message.ends_with(" GiB 统一内存"));
  EXPECT_TRUE(loggedTheStop);
  EXPECT_EQ(received("POST", "/artifacts/prepare"), downloads);
  EXPECT_EQ(received("POST", "/artifacts/upload"), uploads);
}

// A run that the service's shutdown cuts short in the middle of a file's transfer leaves its
// record under way; taken up again, it sends that file again whole and none of those the pod
// already holds.
TEST_F(PipelineTest, ARunCutShortByAShutdownGoesOnWithoutSendingAFileTwice) {
  begin(world());
  const std::string upload = "/model-host/v1/devices/P1/artifacts/upload";
  // The first file goes through; the second stops half-way until the faults are cleared.
  ASSERT_TRUE(
      simulator->faults().add({.Method = "POST", .Path = upload, .DelayMs = 1, .Times = 1}));
  ASSERT_TRUE(simulator->faults().add(
      {.Method = "POST", .Path = upload, .Hang = true, .Times = 1, .AfterBytes = 1000}));
  auto runsUntil = [&](const Context& stopping, TaskGroup& group) {
    return std::make_unique<DeploymentRuns>(group,
                                            PipelineDeps{.state = *recording,
                                                         .artifacts = smallArtifacts(drive.path()),
                                                         .artifactToken = token,
                                                         .dataDir = data.path(),
                                                         .stopping = stopping});
  };
  const std::string id = queue("P1");
  {
    auto [stopping, stop] = Context::withCancel({});
    TaskGroup group(stopping);
    auto runs = runsUntil(stopping, group);
    ASSERT_TRUE(runs->start(id));
    for (auto until = SteadyClock::now() + 30s;
         received("POST", "/artifacts/upload") < 2 && SteadyClock::now() < until;
         std::this_thread::sleep_for(5ms)) {
    }
    ASSERT_EQ(received("POST", "/artifacts/upload"), 2u);
    stop();  // the service shuts down
    group.wait();
  }
  simulator->faults().clear();
  EXPECT_EQ(record(id).Status, kStatusDeploying) << record(id).Error;

  {
    auto [stopping, stop] = Context::withCancel({});
    TaskGroup group(stopping);
    auto runs = runsUntil(stopping, group);
    ASSERT_TRUE(runs->resume(id));
    group.wait();
  }
  const auto done = record(id);
  EXPECT_EQ(done.Status, kStatusSucceeded) << done.Error;
  // Five files: the first once, the second twice (cut off, then whole), the others once.
  EXPECT_EQ(received("POST", "/artifacts/upload"), 6u);
}

TEST_F(PipelineTest, CancelledWhileQueuedOrDownloadingStaysCancelled) {
  sim::Scenario sc = world();
  sc.Timings.DownloadBytesPerSecond = 1;  // the download crawls
  begin(sc);

  // Cancelled before its run began: the run ends at once and never touches the record.
  auto queued = queue("P1");
  service->records().update(queued, [](DeploymentRecord& r) {
    r.Status = kStatusCanceled;
    r.Stage = kStageCanceled;
  });
  ASSERT_TRUE(deployments->start(queued));
  auto wq = follow(queued);
  for (const auto& r : wq.states)
    EXPECT_NE(r.Status, kStatusDeploying);

  // Cancelled while downloading, as the cancel endpoint does it: record first, then the run.
  auto id = queue("P1");
  ASSERT_TRUE(deployments->start(id));
  follow(id, [&](const DeploymentRecord&) { return received("POST", "/artifacts/prepare") > 0; });
  service->records().update(id, [](DeploymentRecord& r) {
    r.Status = kStatusCanceled;
    r.Stage = kStageCanceled;
    r.Message = "部署已中止";
  });
  deployments->cancel(id);
  auto w = follow(id);
  w.expectMonotonic();
  EXPECT_EQ(w.last().Status, kStatusCanceled);
  for (const auto& log : w.last().Logs)
    EXPECT_EQ(log.Message.find("部署失败"), std::string::npos);
  EXPECT_FALSE(deployments->running(id));
}

TEST_F(PipelineTest, StartFailuresSayWhatWentWrong) {
  sim::Scenario sc = world(2);
  sc.Users[0].Pods[1].DeployFailure = "CUDA error: out of memory";
  Timings t = quick();
  t.startupLimit = 3s;
  begin(sc, t);

  auto failedDeploy = queue("P2");
  ASSERT_TRUE(deployments->start(failedDeploy));
  auto w = follow(failedDeploy);
  w.expectMonotonic();
  EXPECT_EQ(w.last().Status, kStatusFailed);
  EXPECT_EQ(w.last().Message, "部署失败");
  EXPECT_TRUE(w.last().Error.starts_with("启动AI模型失败: ")) << w.last().Error;
  EXPECT_NE(w.last().Error.find("out of memory"), std::string::npos) << w.last().Error;
  EXPECT_TRUE(w.last().APIURL.empty());

  // The service starts but never answers: the record keeps where it was expected.
  simulator->faults().add(
      {.Method = "POST", .Path = "/model-host/v1/devices/P1/services/health", .Status = 503});
  auto unhealthy = queue("P1");
  ASSERT_TRUE(deployments->start(unhealthy));
  auto wu = follow(unhealthy);
  wu.expectMonotonic();
  EXPECT_EQ(wu.last().Status, kStatusFailed);
  EXPECT_TRUE(wu.last().Error.starts_with("模型服务健康检查失败: ")) << wu.last().Error;
  EXPECT_FALSE(wu.last().APIURL.empty());
}

// Another program holds the pod's model address: the model service fails as it starts, and the
// record says why, rather than a deployment that succeeds with nothing answering at its address.
TEST_F(PipelineTest, AModelAddressThatIsTakenFailsTheDeployment) {
  sim::Scenario sc = world();
  http::Server holder([](http::Request&, http::Response&) {}, nullptr, transportLimits(Timings{}),
                      1);
  ASSERT_TRUE(holder.listen(sc.Users[0].Pods[0].IP, 8005));
  begin(sc);
  auto id = queue("P1");
  ASSERT_TRUE(deployments->start(id));
  auto w = follow(id);
  EXPECT_EQ(w.last().Status, kStatusFailed);
  EXPECT_TRUE(w.last().Error.starts_with("启动AI模型失败: ")) << w.last().Error;
  EXPECT_NE(w.last().Error.find("listen tcp " + sc.Users[0].Pods[0].IP +
                                ":8005: bind: Address already in use"),
            std::string::npos)
      << w.last().Error;
  EXPECT_TRUE(w.last().APIURL.empty());
}

TEST_F(PipelineTest, ASecondPodWaitsForTheFirstsArtifacts) {
  sim::Scenario sc = world(2);
  begin(sc, quick(), 50);
  const size_t listingCalls = simulator->requests().entries().size();  // the devices listing
  auto first = queue("P1");
  auto second = queue("P2");
  ASSERT_TRUE(deployments->start(first));
  follow(first, [](const DeploymentRecord& r) {
    return deploymentStageRank(r.Stage) >= deploymentStageRank(kStageTransferring);
  });
  ASSERT_TRUE(deployments->start(second));

  auto w1 = follow(first);
  auto w2 = follow(second);
  // The pods' artifact calls never interleave: every one for the second pod comes after the
  // last one for the first.
  auto isArtifactCall = [](const sim::LoggedRequest& r, const std::string& pod) {
    return r.Path.find("/devices/" + pod + "/") != std::string::npos &&
           (r.Path.find("/artifacts/") != std::string::npos ||
            r.Path.find("/images/") != std::string::npos ||
            r.Path.find("/cache/") != std::string::npos);
  };
  auto log = simulator->requests().entries();
  size_t lastOfFirst = 0, firstOfSecond = log.size();
  for (size_t i = listingCalls; i < log.size(); ++i) {
    if (isArtifactCall(log[i], "P1")) lastOfFirst = i;
    if (isArtifactCall(log[i], "P2")) firstOfSecond = std::min(firstOfSecond, i);
  }
  EXPECT_LT(lastOfFirst, firstOfSecond);
  // Meanwhile the second showed where it waits: "downloading" at 10 %.
  ASSERT_GE(w2.states.size(), 3u);
  EXPECT_EQ(w2.states[1].Stage, kStageDownloading);
  EXPECT_EQ(w2.states[1].Progress, 10);
  w2.expectMonotonic();
  EXPECT_EQ(w1.last().Status, kStatusSucceeded) << w1.last().Error;
  EXPECT_EQ(w2.last().Status, kStatusSucceeded) << w2.last().Error;
}

TEST_F(PipelineTest, ClosingTheServiceEndsRunsPromptlyAndKeepsAValidFile) {
  sim::Scenario sc = world();
  sc.Timings.DownloadBytesPerSecond = 1;
  begin(sc);
  // A run on the service's own task owner, as the endpoints start it.
  auto id = queue("P1");
  ASSERT_TRUE(service->tasks().start(
      id, [this, id](const Context& ctx) { runDeployment(deployments->deps(), ctx, id); }));
  follow(id, [&](const DeploymentRecord&) { return received("POST", "/artifacts/prepare") > 0; });
  // Close cancels the run and waits for it within its grace; a run that ignored the cancel
  // would keep Close waiting the whole grace and still be listed afterwards.
  service->Close();
  EXPECT_EQ(service->tasks().size(), 0u);

  std::ifstream in(service->dataPath());
  std::stringstream text;
  text << in.rdbuf();
  auto parsed = json::parse(text.str());
  ASSERT_TRUE(parsed) << text.str();
}

}  // namespace
}  // namespace dsx
