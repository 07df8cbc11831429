// Runs that ride out the host's weather, against the host-bridge simulator: one moment of a host
// that is away (a 5xx, a connection dropped in the middle of a body, a call held and let go, the
// host bridge restarted with its jobs lost) costs a wait, not the deployment; a refusal still
// ends the run at once, and a host away past the outage bound ends it in plain words. Whatever
// happens, no text on the record carries an address or the HTTP library's words.
#include <gtest/gtest.h>

#include <thread>

#include "dsx/startup/service_deploy.hpp"
#include "e2e/pipeline_fixture.hpp"

namespace dsx {
namespace {

using namespace std::chrono_literals;
using testing::PipelineTest;

// The record's texts a user reads: message, error and every log entry.
std::string userTexts(const DeploymentRecord& r) {
  std::string out = r.Message + "\n" + r.Error + "\n";
  for (const auto& log : r.Logs)
    out += log.Message + "\n";
  return out;
}

void expectPlainWords(const DeploymentRecord& r) {
  const std::string texts = userTexts(r);
  for (std::string_view raw :
       {"http://", "127.0.0.1", "Connection reset", "Empty reply", "Couldn't connect", "returned",
        "Bad Gateway", "Service Unavailable"}) {
    EXPECT_EQ(texts.find(raw), std::string::npos) << "the record shows \"" << raw << "\":\n"
                                                  << texts;
  }
}

size_t entriesWith(const DeploymentRecord& r, std::string_view part) {
  size_t n = 0;
  for (const auto& log : r.Logs)
    n += log.Message.find(part) != std::string::npos;
  return n;
}

class WeatherTest : public PipelineTest {
 protected:
  // Weather lasts no longer than this in a test: long enough for every case to be ridden out.
  static Timings weatherTimings() {
    Timings t = quick();
    t.hostOutage = 20s;
    return t;
  }
};

struct Blip {
  std::string name;
  sim::FaultRule rule;
};
void PrintTo(const Blip& b, std::ostream* out) {
  *out << b.name;
}

const std::string kPod = "/model-host/v1/devices/P1";
const Blip kBlips[] = {
    {"download_poll_502",
     {.Method = "GET",
      .Path = "/model-host/v1/artifacts/prepare/*",
      .Status = 502,
      .Body = R"({"detail":"bad gateway"})",
      .Times = 1}},
    {"download_request_503",
     {.Method = "POST", .Path = "/model-host/v1/artifacts/prepare", .Status = 503, .Times = 1}},
    {"upload_dropped_mid_file",
     {.Method = "POST",
      .Path = kPod + "/artifacts/upload",
      .Drop = true,
      .Times = 1,
      .AfterBytes = 1000}},
    {"pod_store_offline",
     {.Method = "POST",
      .Path = kPod + "/artifacts/status",
      .Status = 503,
      .Body = R"({"detail":"device P1 is offline"})",
      .Times = 1}},
    {"image_load_poll_504",
     {.Method = "GET", .Path = kPod + "/images/load/*", .Status = 504, .Times = 1}},
    // The host never had the deploy: it is sent again (a dropped connection that had carried
    // nothing of an answer yet is sent again by the HTTP client itself).
    {"service_deploy_502",
     {.Method = "POST", .Path = kPod + "/services/deploy", .Status = 502, .Times = 1}},
    {"memory_answer_cut_short",
     {.Method = "GET", .Path = kPod + "/resources", .Malformed = true, .Times = 1}},
};

class OneBlip : public WeatherTest, public ::testing::WithParamInterface<Blip> {};

// One moment of weather at each kind of host call a first deployment makes: the run succeeds,
// told each try while it waited, logged the wait once and its end once, and sent no file twice
// but the one cut off.
TEST_P(OneBlip, CostsAWaitNotTheRun) {
  const Blip& blip = GetParam();
  begin(world(), weatherTimings());
  ASSERT_TRUE(simulator->faults().add(blip.rule));
  const std::string id = queue("P1");
  ASSERT_TRUE(deployments->start(id));
  auto w = follow(id);
  w.expectMonotonic();
  const DeploymentRecord& done = w.last();
  EXPECT_EQ(done.Status, kStatusSucceeded) << done.Error << "\n" << userTexts(done);
  EXPECT_TRUE(simulator->faults().rules().empty()) << "the fault never came";
  EXPECT_EQ(entriesWith(done, "等待恢复后继续"), 1u) << userTexts(done);
  EXPECT_EQ(entriesWith(done, "已恢复，继续"), 1u) << userTexts(done);
  bool toldTheTry = false;
  for (const auto& r : w.states)
    toldTheTry = toldTheTry || r.Message.find("秒后第 2 次重试") != std::string::npos;
  EXPECT_TRUE(toldTheTry);
  expectPlainWords(done);
  // Five files; only the one cut off goes twice.
  const size_t cutOff = blip.rule.Path.ends_with("/upload") ? 1 : 0;
  EXPECT_EQ(received("POST", "/artifacts/upload"), 5 + cutOff);
  EXPECT_EQ(received("POST", "/services/deploy"), blip.rule.Path.ends_with("/deploy") ? 2u : 1u);
}

INSTANTIATE_TEST_SUITE_P(Weather, OneBlip, ::testing::ValuesIn(kBlips),
                         [](const auto& info) { return info.param.name; });

// A call held and then let go (its connection dropped when the host is released) is tried again.
TEST_F(WeatherTest, ACallHeldAndLetGoIsTriedAgain) {
  begin(world(), weatherTimings());
  ASSERT_TRUE(simulator->faults().add(
      {.Method = "GET", .Path = "/model-host/v1/artifacts/prepare/*", .Hang = true, .Times = 1}));
  const std::string id = queue("P1");
  ASSERT_TRUE(deployments->start(id));
  follow(id, [&](const DeploymentRecord&) { return received("GET", "/artifacts/prepare/") > 0; });
  std::this_thread::sleep_for(300ms);
  simulator->faults().clear();
  auto w = follow(id);
  EXPECT_EQ(w.last().Status, kStatusSucceeded) << w.last().Error;
  expectPlainWords(w.last());
}

// A refusal is no weather: the run fails at once, with the step's prefix and plain words.
TEST_F(WeatherTest, ARefusalFailsTheRunAtOnceInPlainWords) {
  begin(world(), weatherTimings());
  ASSERT_TRUE(simulator->faults().add({.Method = "POST",
                                       .Path = "/model-host/v1/artifacts/prepare",
                                       .Status = 409,
                                       .Body = R"({"detail":"job conflict"})"}));
  const auto began = SteadyClock::now();
  const std::string id = queue("P1");
  ASSERT_TRUE(deployments->start(id));
  auto w = follow(id);
  EXPECT_EQ(w.last().Status, kStatusFailed);
  EXPECT_EQ(w.last().Error, "准备模型失败: 主程序拒绝了请求：与算力舱当前的状态冲突");
  EXPECT_LT(SteadyClock::now() - began, 10s) << "no wait for a refusal";
  EXPECT_EQ(received("POST", "/artifacts/prepare"), 1u);
  expectPlainWords(w.last());
}

// A host away for longer than the outage bound ends the run, saying so.
TEST_F(WeatherTest, AHostAwayPastTheBoundEndsTheRunSayingSo) {
  Timings t = quick();
  t.hostOutage = 1s;
  begin(world(), t);
  ASSERT_TRUE(simulator->faults().add(
      {.Method = "GET", .Path = "/model-host/v1/artifacts/prepare/*", .Status = 503}));
  const std::string id = queue("P1");
  ASSERT_TRUE(deployments->start(id));
  auto w = follow(id);
  EXPECT_EQ(w.last().Status, kStatusFailed);
  EXPECT_EQ(w.last().Error, "准备模型失败: 主程序暂时不可用，已等待 1 秒仍未恢复");
  expectPlainWords(w.last());
}

// A cancel ends a wait for the host at once.
TEST_F(WeatherTest, ACancelEndsAWaitForTheHostAtOnce) {
  Timings t = quick();
  t.retryFirst = t.retryMost = 60s;
  begin(world(), t);
  ASSERT_TRUE(simulator->faults().add(
      {.Method = "GET", .Path = "/model-host/v1/artifacts/prepare/*", .Status = 502}));
  const std::string id = queue("P1");
  ASSERT_TRUE(deployments->start(id));
  follow(id, [](const DeploymentRecord& r) { return hasRetryNote(r.Message); });
  const auto cancelledAt = SteadyClock::now();
  service->records().update(id, [](DeploymentRecord& r) {
    r.Status = kStatusCanceled;
    r.Stage = kStageCanceled;
  });
  deployments->cancel(id);
  follow(id);
  EXPECT_LT(SteadyClock::now() - cancelledAt, 5s);
  EXPECT_EQ(record(id).Status, kStatusCanceled);
}

// The host bridge restarted in the middle of the download, its world kept and its jobs lost: the
// job is asked for again and the run goes on.
TEST_F(WeatherTest, AHostBridgeRestartedWithItsJobsLostIsRiddenOut) {
  begin(world(), weatherTimings());
  const std::string id = queue("P1");
  ASSERT_TRUE(deployments->start(id));
  follow(id, [&](const DeploymentRecord&) { return received("GET", "/artifacts/prepare/") > 0; });
  // The host bridge goes away and comes back on its port with the pods as they were.
  auto again = restartSimulator(200ms);
  ASSERT_TRUE(again) << again.error().text();
  auto w = follow(id);
  EXPECT_EQ(w.last().Status, kStatusSucceeded) << w.last().Error << "\n" << userTexts(w.last());
  EXPECT_GE(received("POST", "/artifacts/prepare") + received("GET", "/artifacts/prepare/"), 1u);
  expectPlainWords(w.last());
}

// A run taken up again follows the deploy it sent; a read of the host's deploy record that fails
// for a moment is no "never sent", so the model is not deployed again.
TEST_F(WeatherTest, AFailedReadOfTheDeployRecordIsNoNeverSent) {
  begin(world(), weatherTimings());
  const Time sentAt = Time::now().addSeconds(-1);
  const std::string id = queue("P1");
  ASSERT_TRUE(deployments->start(id));
  ASSERT_EQ(follow(id).last().Status, kStatusSucceeded);
  for (const char* path : {"/services/progress", "/process/status"}) {
    ASSERT_TRUE(simulator->faults().add(
        {.Method = "GET", .Path = std::string(kPod) + path, .Status = 502, .Times = 1}));
  }
  ServiceTarget target{service->host(), timings, "P1", kUser};
  auto followed = followServiceDeploy(target, Context(), nullptr, sentAt);
  ASSERT_TRUE(followed) << followed.error().detail();
  EXPECT_TRUE(*followed) << "the deploy that ended well is ours";
  EXPECT_TRUE(simulator->faults().rules().empty()) << "both reads failed once";
  EXPECT_EQ(received("POST", "/services/deploy"), 1u);
}

}  // namespace
}  // namespace dsx
