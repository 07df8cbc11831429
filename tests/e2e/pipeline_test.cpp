// Deployment runs against the host-bridge simulator: a queued record carried to its end, in
// process, through the service's own state, host client and task owner.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "dsx/artifacts/artifacts_fixture.hpp"
#include "dsx/deployments/deployments.hpp"
#include "dsx/pipeline/run_deployment.hpp"
#include "dsx/records/records_file.hpp"
#include "e2e/e2e_support.hpp"
#include "http/client.hpp"

namespace dsx {
namespace {

using namespace std::chrono_literals;
using testing::thorPod;

// What a test saw of one record while it ran: every distinct state, in order.
struct Watch {
  std::vector<DeploymentRecord> states;

  const DeploymentRecord& last() const { return states.back(); }
  bool sawStage(std::string_view stage) const {
    for (const auto& r : states)
      if (r.Stage == stage) return true;
    return false;
  }
  // Progress never goes down and the stage never moves back.
  void expectMonotonic() const {
    for (size_t i = 1; i < states.size(); ++i) {
      const auto &a = states[i - 1], &b = states[i];
      EXPECT_GE(b.Progress, a.Progress) << a.Stage << " -> " << b.Stage;
      if (deploymentStageRank(b.Stage) != 0) {
        EXPECT_GE(deploymentStageRank(b.Stage), deploymentStageRank(a.Stage))
            << a.Stage << " -> " << b.Stage;
      }
    }
  }
};

// The service's state, with every record state that an update left kept in order: nothing a
// run writes can slip between two polls.
class RecordingState : public DeploymentState {
 public:
  explicit RecordingState(DeploymentState& inner) : inner_(inner) {}
  std::optional<DeploymentRecord> copyRecord(const std::string& id) const override {
    return inner_.copyRecord(id);
  }
  bool updateRecord(const std::string& id, const RecordChange& change) override {
    bool applied = inner_.updateRecord(id, change);
    if (applied) {
      // The store's rules ran after change; read back what it kept.
      auto kept = inner_.copyRecord(id);
      std::lock_guard lock(mu_);
      if (kept) states_[id].push_back(*kept);
    }
    return applied;
  }
  void withRecordsLocked(const std::function<void(RecordStore&)>& edit) override {
    inner_.withRecordsLocked(edit);
  }
  std::optional<Device> cachedDevice(const std::string& userID,
                                     const std::string& serialNumber) const override {
    return inner_.cachedDevice(userID, serialNumber);
  }
  std::vector<DeploymentRecord> states(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = states_.find(id);
    return it == states_.end() ? std::vector<DeploymentRecord>{} : it->second;
  }

 private:
  DeploymentState& inner_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<DeploymentRecord>> states_;
};

struct PipelineTest : ::testing::Test, testing::ServiceWithSimulator {
  static constexpr const char* kUser = "demo";

  static Timings quick() { return testing::quickTimings(); }

  sim::Scenario world(int pods = 1) {
    static std::atomic<int> net{1};
    int n = net++;
    sim::Scenario sc;
    sim::ScenarioUser user{.ID = kUser};
    for (int i = 1; i <= pods; ++i) {
      user.Pods.push_back(
          thorPod("P" + std::to_string(i), testing::processLoopback(8 * (n % 30) + i)));
    }
    sc.Users = {user};
    return sc;
  }

  void begin(sim::Scenario sc, Timings t = quick(), double speed = 200) {
    timings = t;
    start(std::move(sc), timings, speed);
    canceller = std::make_unique<JobCanceller>(timings);
    std::string mount = drive.path();
    tasks = std::make_unique<TaskGroup>();
    recording = std::make_unique<RecordingState>(*service);
    deployments =
        std::make_unique<Deployments>(*tasks, PipelineDeps{.state = *recording,
                                                           .artifacts = smallArtifacts(mount),
                                                           .artifactToken = token,
                                                           .dataDir = data.path()});
    ASSERT_EQ(get("/api/v1/devices", kUser).status, 200);  // fills the device cache
  }

  ArtifactDeps smallArtifacts(const std::string& mount);

  void TearDown() override {
    if (simulator) simulator->faults().clear();
    if (tasks) {
      tasks->cancelAll();
      tasks->wait();
    }
    deployments.reset();
    tasks.reset();
    canceller.reset();
  }

  // A queued record for pod, as the create endpoint leaves it.
  std::string queue(const std::string& serial, bool stopExisting = false, int concurrency = 1,
                    int contextLength = 65536) {
    static std::atomic<int> next{1};
    std::string id = "dep-" + serial + "-" + std::to_string(next++);
    auto r = std::make_shared<DeploymentRecord>(newDeploymentRecord(service->apiKey()));
    r->ID = id;
    r->UserID = kUser;
    r->SerialNumber = serial;
    r->Mode = "custom";
    r->Concurrency = concurrency;
    r->MaxNumSeqs = concurrency;
    r->ContextLength = contextLength;
    r->ModelProvider = "modelscope";
    r->Status = std::string(kStatusQueued);
    r->Stage = std::string(kStageQueued);
    r->Message = std::string(kMessageQueued);
    r->StartedAt = Time::now();
    r->StopExisting = stopExisting;
    std::unique_lock lock(service->mu());
    service->records().records()[id] = r;
    return id;
  }

  DeploymentRecord record(const std::string& id) { return *service->copyRecord(id); }

  // Waits until the run of id has ended, or stopAt holds for the record (60 s at most), and
  // answers every state its updates left, then the record as it stands.
  Watch follow(const std::string& id,
               const std::function<bool(const DeploymentRecord&)>& stopAt = nullptr) {
    for (auto until = SteadyClock::now() + 60s;; std::this_thread::sleep_for(2ms)) {
      if (SteadyClock::now() > until) {
        ADD_FAILURE() << "the run of " << id << " did not end";
        break;
      }
      if (stopAt && stopAt(record(id))) break;
      if (!stopAt && !deployments->running(id)) break;
    }
    Watch w{recording->states(id)};
    w.states.push_back(record(id));
    return w;
  }

  size_t received(const std::string& method, const std::string& pathPart) const {
    size_t n = 0;
    for (const auto& r : simulator->requests().entries())
      n += r.Method == method && r.Path.find(pathPart) != std::string::npos;
    return n;
  }

  Timings timings;
  const runtimeModelManifest manifest = artifacts_test::smallManifest();
  Token token;
  std::unique_ptr<JobCanceller> canceller;
  std::unique_ptr<TaskGroup> tasks;
  std::unique_ptr<RecordingState> recording;
  std::unique_ptr<Deployments> deployments;
};

ArtifactDeps PipelineTest::smallArtifacts(const std::string& mount) {
  return ArtifactDeps{.host = service->host(),
                      .timings = timings,
                      .canceller = *canceller,
                      .env = [mount](const char* name) -> std::optional<std::string> {
                        if (std::string_view(name) == "VELA_NETWORK_DRIVE_MOUNT") return mount;
                        return std::nullopt;
                      },
                      .manifest = &manifest};
}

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
  auto pod = service->cachedDevice(kUser, "P1");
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
  EXPECT_EQ(received("POST", "/artifacts/prepare"), downloads);
  EXPECT_EQ(received("POST", "/artifacts/upload"), uploads);
}

TEST_F(PipelineTest, CancelledWhileQueuedOrDownloadingStaysCancelled) {
  sim::Scenario sc = world();
  sc.Timings.DownloadBytesPerSecond = 1;  // the download crawls
  begin(sc);

  // Cancelled before its run began: the run ends at once and never touches the record.
  auto queued = queue("P1");
  service->updateRecord(queued, [](DeploymentRecord& r) {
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
  service->updateRecord(id, [](DeploymentRecord& r) {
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
