// Every host call of a first deployment and of a restart, with every way a host misbehaves: an
// error status with a body, a body that is not JSON, no answer until the client's limit, the
// connection reset. The record ends "failed" (a restart: "stopped") with a message naming the
// step and the cause, or, where the failure is harmless, the deployment succeeds; the run ends
// within the shortened limits, the service answers meanwhile, no task is left and the records
// file parses.
#include <gtest/gtest.h>

#include <fnmatch.h>

#include <fstream>

#include "dsx/catalog/catalog_fixtures.hpp"
#include "dsx/pipeline/run_start_service.hpp"
#include "dsx/records/records_file.hpp"
#include "e2e/pipeline_fixture.hpp"

namespace dsx {
namespace {

using namespace std::chrono_literals;

struct HostCall {
  const char* name;
  const char* method;
  const char* path;  // simulator fault pattern
};

enum class Fault { ErrorStatus, NotJSON, NoAnswer, ConnectionReset };

const char* faultName(Fault f) {
  switch (f) {
    case Fault::ErrorStatus:
      return "ErrorStatus";
    case Fault::NotJSON:
      return "NotJSON";
    case Fault::NoAnswer:
      return "NoAnswer";
    case Fault::ConnectionReset:
      return "ConnectionReset";
  }
  return "";
}

const Fault kFaults[] = {Fault::ErrorStatus, Fault::NotJSON, Fault::NoAnswer,
                         Fault::ConnectionReset};

// "Call_Fault", the name of one case of the table.
template <class Param>
std::string caseName(const ::testing::TestParamInfo<Param>& info) {
  return std::string(std::get<0>(info.param).call.name) + "_" + faultName(std::get<1>(info.param));
}

sim::FaultRule faultRule(const HostCall& call, Fault f) {
  sim::FaultRule rule{.Method = call.method, .Path = call.path};
  switch (f) {
    case Fault::ErrorStatus:
      rule.Status = 500;
      rule.Body = R"({"detail":"agent exploded"})";
      break;
    case Fault::NotJSON:
      rule.Malformed = true;
      break;
    case Fault::NoAnswer:
      rule.Hang = true;
      break;
    case Fault::ConnectionReset:
      rule.Drop = true;
      break;
  }
  return rule;
}

// What a fault leaves in the record's error besides the step, in plain words: a refusal at once;
// weather (an answer that is not JSON, none at all, a connection reset) once it has lasted the
// outage bound; the host's own words and the client's stay in the service's log.
std::vector<std::string> causeWords(Fault f) {
  switch (f) {
    case Fault::ErrorStatus:
      return {"主程序处理请求时出错"};
    case Fault::NotJSON:
      return {"主程序的回答不完整"};
    // A service deploy that never answers ends at the start-up limit, which is shorter.
    case Fault::NoAnswer:
      return {"主程序长时间没有响应", "未就绪"};
    case Fault::ConnectionReset:
      return {"与主程序的连接中断"};
  }
  return {};
}

bool mentionsAny(const std::string& text, const std::vector<std::string>& words) {
  for (const auto& w : words)
    if (text.find(w) != std::string::npos) return true;
  return false;
}

// The shortened limits every case runs under.
Timings shortLimits() {
  Timings t = testing::quickTimings();
  t.queryTimeout = 1s;
  t.stopTimeout = 1s;
  t.transferTimeout = 2s;
  t.startupLimit = 3s;
  t.memoryReleaseWait = 2s;
  t.failureDetail = 1s;
  t.jobCancelTimeout = 1s;
  return t;
}

// ---- a first deployment ------------------------------------------------------------------------

struct DeploymentCase {
  HostCall call;
  // The start of the record's error; empty when the deployment succeeds anyway.
  std::string failure;
};

const DeploymentCase kDeploymentCalls[] = {
    {{"Capabilities", "GET", "/model-host/v1/capabilities"}, "准备模型失败: "},
    {{"ModelStoreStatus", "POST", "/model-host/v1/devices/*/artifacts/status"}, "准备模型失败: "},
    {{"DownloadStart", "POST", "/model-host/v1/artifacts/prepare"}, "准备模型失败: "},
    {{"DownloadPoll", "GET", "/model-host/v1/artifacts/prepare/*"}, "准备模型失败: "},
    {{"ImageLoadStart", "POST", "/model-host/v1/devices/*/images/load"}, "准备模型失败: "},
    {{"ImageLoadPoll", "GET", "/model-host/v1/devices/*/images/load/*"}, "准备模型失败: "},
    {{"Upload", "POST", "/model-host/v1/devices/*/artifacts/upload"}, "准备模型失败: "},
    {{"CacheRestore", "POST", "/model-host/v1/devices/*/cache/restore"}, "准备模型失败: "},
    {{"ProcessStatus", "GET", "/model-host/v1/devices/*/process/status"},
     "检查或释放统一内存失败: "},
    {{"Resources", "GET", "/model-host/v1/devices/*/resources"}, "检查或释放统一内存失败: "},
    {{"ProcessStop", "POST", "/model-host/v1/devices/*/process/stop"}, "检查或释放统一内存失败: "},
    {{"ServiceDeploy", "POST", "/model-host/v1/devices/*/services/deploy"}, "启动AI模型失败: "},
    // A failed progress query is replaced by an estimate.
    {{"ServiceProgress", "GET", "/model-host/v1/devices/*/services/progress"}, ""},
    {{"Health", "POST", "/model-host/v1/devices/*/services/health"}, "模型服务健康检查失败: "},
};

struct FaultMatrixTest : testing::PipelineTest {
  // A first deployment on an empty pod whose memory another package's model holds: every host
  // call is made, the process stop and the cache restore included.
  void beginFirstDeployment() {
    artifactEnv = testing::validCacheEnv();
    begin(crowdedPod(), shortLimits(), 500);
  }

  // Pod P1, whose memory another package's model holds.
  sim::Scenario crowdedPod() {
    sim::Scenario sc = world();
    auto& pod = sc.Users[0].Pods[0];
    pod.MemoryTotalBytes = 96 * sim::kGiB;
    pod.Ollama.push_back({.PkgID = "com.other.llm",
                          .Name = "qwen",
                          .Model = "qwen:32b",
                          .MemoryUsage = uint64_t(30) * sim::kGiB});
    return sc;
  }

  std::string queueFirstDeployment() {
    // The cache release was built for 8 sequences of 65,000 tokens; the user agreed to stop
    // what is in the way.
    auto id = queue("P1", /*stopExisting=*/true, /*concurrency=*/8, /*contextLength=*/65000);
    service->records().edit([&](RecordStore& store) {
      store.records()[id]->StopProtected = true;
      store.records()[id]->ProtectedProcessIDs = {"com.other.llm"};
    });
    return id;
  }

  // Runs work while a screen polls the health and the list every 100 ms: both must answer
  // every time. What work answers.
  template <class Work>
  auto whileAScreenPolls(Work work) {
    std::atomic<bool> done{false};
    std::vector<std::string> refusals;
    std::thread screen([&] {
      while (!done) {
        for (const char* path : {"/api/v1/health", "/api/v1/deployments"}) {
          auto r = get(path, kUser);
          if (r.status != 200) refusals.push_back(std::string(path) + ": " + r.body);
        }
        std::this_thread::sleep_for(100ms);
      }
    });
    auto result = work();
    done = true;
    screen.join();
    EXPECT_TRUE(refusals.empty()) << refusals.front();
    return result;
  }

  // Follows the run of id to its end while a screen polls.
  testing::Watch followAnswering(const std::string& id) {
    return whileAScreenPolls([&] { return follow(id); });
  }

  // No task is left and the file on disk parses and holds the record as it ended.
  void expectSettled(const std::string& id) {
    EXPECT_FALSE(deployments->running(id));
    EXPECT_EQ(tasks->size(), 0u);
    EXPECT_EQ(service->tasks().size(), 0u);
    std::ifstream in(service->dataPath());
    std::string text(std::istreambuf_iterator<char>(in), {});
    auto records = decodeRecordsFile(text);
    ASSERT_TRUE(records) << records.error().text();
    bool found = false;
    for (const auto& r : *records) {
      if (r.ID != id) continue;
      found = true;
      EXPECT_EQ(r.Status, record(id).Status);
    }
    EXPECT_TRUE(found) << text;
  }
};

// Without a fault, the first deployment makes every call of the table.
TEST_F(FaultMatrixTest, AFirstDeploymentMakesEveryCallOfTheTable) {
  beginFirstDeployment();
  auto id = queueFirstDeployment();
  ASSERT_TRUE(deployments->start(id));
  auto w = followAnswering(id);
  EXPECT_EQ(w.last().Status, kStatusSucceeded) << w.last().Error;
  for (const auto& c : kDeploymentCalls) {
    std::string path = c.call.path;
    size_t n = 0;
    for (const auto& r : simulator->requests().entries()) {
      n += r.Method == c.call.method && fnmatch(path.c_str(), r.Path.c_str(), FNM_PATHNAME) == 0;
    }
    EXPECT_GT(n, 0u) << c.call.name;
  }
  expectSettled(id);
}

void PrintTo(Fault f, std::ostream* os) {
  *os << faultName(f);
}
void PrintTo(const DeploymentCase& c, std::ostream* os) {
  *os << c.call.name;
}

struct DeploymentFaultTest : FaultMatrixTest,
                             ::testing::WithParamInterface<std::tuple<DeploymentCase, Fault>> {};

TEST_P(DeploymentFaultTest, EndsSayingWhatWentWrong) {
  const auto& [c, fault] = GetParam();
  beginFirstDeployment();
  ASSERT_TRUE(simulator->faults().add(faultRule(c.call, fault)));
  auto id = queueFirstDeployment();
  ASSERT_TRUE(deployments->start(id));
  auto w = followAnswering(id);
  simulator->faults().clear();
  w.expectMonotonic();
  const auto& r = w.last();
  // Answers that are never read: a process stop or a service deploy answered with a body that
  // is not JSON counts as done, and since the host did nothing, the wait that follows fails.
  std::string expected = c.failure;
  std::vector<std::string> cause = causeWords(fault);
  const std::string_view name = c.call.name;
  if (fault == Fault::NotJSON && name == "ProcessStop") cause = {"等待模型服务停止超时"};
  if (fault == Fault::NotJSON && name == "ServiceDeploy") expected = "模型服务健康检查失败: ";
  // A health probe that fails is a service not yet ready, until the start-up limit.
  if (expected == "模型服务健康检查失败: ") cause = {"未就绪"};

  if (expected.empty()) {
    EXPECT_EQ(r.Status, kStatusSucceeded) << r.Error;
  } else {
    EXPECT_EQ(r.Status, kStatusFailed);
    EXPECT_EQ(r.Message, "部署失败");
    EXPECT_TRUE(r.Error.starts_with(expected)) << r.Error;
    EXPECT_TRUE(mentionsAny(r.Error, cause)) << r.Error;
  }
  expectSettled(id);
}

INSTANTIATE_TEST_SUITE_P(EveryCallEveryFault, DeploymentFaultTest,
                         ::testing::Combine(::testing::ValuesIn(kDeploymentCalls),
                                            ::testing::ValuesIn(kFaults)),
                         caseName<DeploymentFaultTest::ParamType>);

// ---- a restart
// -----------------------------------------------------------------------------------

struct RestartCase {
  HostCall call;
  // The start of the record's error once the restart ended "stopped"; empty when the restart
  // succeeds anyway. kAtTheEndpoint: the start request itself is answered 502 with the cause.
  std::string failure;
};

const std::string kAtTheEndpoint = "(the start request)";

const RestartCase kRestartCalls[] = {
    {{"DeviceList", "GET", "/model-host/v1/devices"}, "读取算力舱失败: "},
    {{"ModelStoreStatus", "POST", "/model-host/v1/devices/*/artifacts/status"},
     "读取算力舱模型缓存失败: "},
    // The start request reads the pod's memory before it accepts.
    {{"ProcessStatus", "GET", "/model-host/v1/devices/*/process/status"}, kAtTheEndpoint},
    {{"Resources", "GET", "/model-host/v1/devices/*/resources"}, kAtTheEndpoint},
    {{"ProcessStop", "POST", "/model-host/v1/devices/*/process/stop"}, "检查或释放统一内存失败: "},
    {{"ServiceDeploy", "POST", "/model-host/v1/devices/*/services/deploy"}, ""},
    {{"ServiceProgress", "GET", "/model-host/v1/devices/*/services/progress"}, ""},
    {{"Health", "POST", "/model-host/v1/devices/*/services/health"}, "模型服务健康检查失败: "},
};

void PrintTo(const RestartCase& c, std::ostream* os) {
  *os << c.call.name;
}

struct RestartFaultTest : FaultMatrixTest,
                          ::testing::WithParamInterface<std::tuple<RestartCase, Fault>> {
  // A stopped deployment on a pod that holds the model files, whose memory another package's
  // model holds.
  void beginStopped() {
    sim::Scenario sc = crowdedPod();
    testing::installModel(sc.Users[0].Pods[0]);
    begin(sc, shortLimits(), 500);
    id = queue("P1");
    service->records().edit([&](RecordStore& store) {
      auto& r = *store.records()[id];
      r.Status = std::string(kStatusStopped);
      r.Stage = std::string(kStageStopped);
      r.Progress = 100;
      r.FinishedAt = Time::now();
      ASSERT_TRUE(store.flushLocked());
    });
  }

  testing::HttpResult startAgain() {
    return testing::httpRequest(
        "POST", http->url("/api/v1/deployments/" + id + "/start"),
        R"({"stopProtected":true,"protectedProcessIds":["com.other.llm"]})",
        {"Content-Type: application/json", std::string("X-QV-User-ID: ") + kUser});
  }

  // Waits until the restart has ended (20 s at most) while a screen polls; the record then.
  DeploymentRecord followRestart() {
    return whileAScreenPolls([&] {
      for (auto until = SteadyClock::now() + 20s;
           record(id).Status == kStatusStarting && SteadyClock::now() < until;
           std::this_thread::sleep_for(5ms)) {
      }
      for (auto until = SteadyClock::now() + 10s;
           service->tasks().size() > 0 && SteadyClock::now() < until;
           std::this_thread::sleep_for(5ms)) {
      }
      return record(id);
    });
  }

  std::string id;
};

TEST_P(RestartFaultTest, EndsStoppedSayingWhatWentWrong) {
  const auto& [c, fault] = GetParam();
  beginStopped();
  ASSERT_TRUE(simulator->faults().add(faultRule(c.call, fault)));
  auto answer = startAgain();
  const std::string_view name = c.call.name;
  std::string expected = c.failure;
  std::vector<std::string> cause = causeWords(fault);

  if (expected == kAtTheEndpoint) {
    EXPECT_EQ(answer.status, 502) << answer.body;
    EXPECT_TRUE(mentionsAny(answer.body, cause)) << answer.body;
    EXPECT_EQ(record(id).Status, kStatusStopped);
    simulator->faults().clear();
    expectSettled(id);
    return;
  }
  ASSERT_EQ(answer.status, 202) << answer.body;
  auto r = followRestart();
  simulator->faults().clear();

  // As in a first deployment, answers that are never read pass and the wait after them fails.
  if (fault == Fault::NotJSON && name == "ProcessStop") cause = {"等待模型服务停止超时"};
  if (fault == Fault::NotJSON && name == "ServiceDeploy") expected = "模型服务健康检查失败: ";
  if (expected == "模型服务健康检查失败: ") cause = {"未就绪"};

  if (expected.empty() && name == "ServiceProgress") {
    EXPECT_EQ(r.Status, kStatusSucceeded) << r.Error;
  } else {
    EXPECT_EQ(r.Status, kStatusStopped);
    EXPECT_EQ(r.Message, kMessageStartFailed);
    EXPECT_TRUE(r.Error.starts_with(expected)) << r.Error;
    EXPECT_TRUE(mentionsAny(r.Error, cause)) << r.Error;
  }
  expectSettled(id);
}

INSTANTIATE_TEST_SUITE_P(EveryCallEveryFault, RestartFaultTest,
                         ::testing::Combine(::testing::ValuesIn(kRestartCalls),
                                            ::testing::ValuesIn(kFaults)),
                         caseName<RestartFaultTest::ParamType>);

}  // namespace
}  // namespace dsx
