// Starting the model service and waiting for its health, against the host-bridge simulator.
#include "dsx/startup/service_deploy.hpp"

#include <mutex>
#include <vector>

#include "sim/sim_fixture.hpp"

namespace dsx::sim {
namespace {

using namespace std::chrono_literals;

// Collects the statuses that a deploy reports, so that a test can look at them during the call or
// after it. Each test starts its own simulator scenario before it asks for the target.
class ServiceDeployTest : public SimTest {
 protected:
  // Short intervals give several polls within a quick simulated deploy.
  void SetUp() override { timings.jobPoll = timings.healthProbe = 30ms; }

  ServiceTarget target() { return {*host, timings, "T1", "demo"}; }

  Status deploy() {
    return deployServiceWithProgress(
        target(), Context(), [this](const auto& s) { record(s); },
        modelServiceDeployRequest("services: {}\n"));
  }
  // The lock is needed because the cancel test reads the list from a second thread while the
  // deploy is still adding to it.
  void record(const HostServiceDeployStatus& s) {
    std::lock_guard lock(mu);
    statuses.push_back(s);
  }
  // Returns a copy, so the caller can walk through it without holding the lock.
  std::vector<HostServiceDeployStatus> seen() {
    std::lock_guard lock(mu);
    return statuses;
  }
  void progressAnswers(int64_t status, std::string body) {
    // Replaces the answer to progress requests with a fixed one. ASSERT leaves this helper alone,
    // not the test that called it.
    ASSERT_TRUE(sim->faults().add({.Method = "GET",
                                   .Path = "/model-host/v1/devices/T1/services/progress",
                                   .Status = status,
                                   .Body = std::move(body)}));
  }

  std::mutex mu;
  std::vector<HostServiceDeployStatus> statuses;
};

TEST_F(ServiceDeployTest, ADeployWalksTheStartupStagesAndReportsUntilItReturns) {
  start(pacedScenario(1, 1), kPacedSpeed);
  ASSERT_TRUE(deploy());
  auto got = seen();
  ASSERT_GE(got.size(), 3u);
  std::vector<std::string> stages;
  for (const auto& s : got) {
    // Folds repeated polls of one stage into a single entry. The check below asks that the four
    // stages occur, not in which order.
    if (stages.empty() || stages.back() != s.Stage) stages.push_back(s.Stage);
  }
  for (const char* stage :
       {"starting", "loading_weights", "initializing_kv", "compiling_kernels"}) {
    EXPECT_NE(std::find(stages.begin(), stages.end(), stage), stages.end()) << stage;
  }
  EXPECT_EQ(got.back().Stage, "completed") << "the last poll, after the call, sees the end";
  // Longer than three poll intervals, so a poller left running would have added a status by now.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(seen().size(), got.size()) << "nothing is reported once the call returned";

  // The model answers now; the health wait returns at its first probe.
  int ticks = 0;
  EXPECT_TRUE(waitHealthyWithProgress(
      target(), Context(), [&](Elapsed) { ++ticks; }, Time::now()));
  // The callback runs between probes, so a first probe that succeeds leaves the count at 0.
  EXPECT_EQ(ticks, 0);
}

TEST_F(ServiceDeployTest, AFailedProgressRecordEndsTheDeployWithItsError) {
  Scenario s = pacedScenario(1, 1);
  s.Users[0].Pods[0].DeployFailure = "CUDA out of memory";
  start(s, kPacedSpeed);
  auto failed = deploy();
  ASSERT_FALSE(failed);
  EXPECT_NE(failed.error().text().find("CUDA out of memory"), std::string::npos)
      << failed.error().text();
  auto detail = serviceStartFailureDetail(target(), failed.error(), Time::now().addSeconds(-5));
  // The detail is the bare cause, while the error of the deploy is just required to contain it.
  EXPECT_EQ(detail, "CUDA out of memory");
}

TEST_F(ServiceDeployTest, ACompletedRecordFromAnEarlierRunIsIgnoredWhileTheCallRuns) {
  start(pacedScenario(1, 1), kPacedSpeed);
  progressAnswers(200, R"({"serviceId":"kestrelrun-vela38-uncensored","stage":"completed",
      "status":"complete","progress":100,"startedAt":1000,"finishedAt":2000})");
  ASSERT_TRUE(deploy());
  auto got = seen();
  ASSERT_GE(got.size(), 2u);
  // Stops before the last status. The ones before it must be estimates without a service id, which
  // shows that the old record was not passed on while the call ran.
  for (size_t i = 0; i + 1 < got.size(); ++i) {
    EXPECT_EQ(got[i].Status, "estimated") << i;
    EXPECT_TRUE(got[i].ServiceID.empty()) << i;
  }
  EXPECT_EQ(got.back().Stage, "completed") << "after the call the record is reported";
}

TEST_F(ServiceDeployTest, WithoutProgressAnswersEveryTickStillReportsAnEstimate) {
  start(pacedScenario(1, 1), kPacedSpeed);
  // A failing progress request does not fail the deploy; it leaves the estimate as the one source.
  progressAnswers(500, R"({"detail":"no progress here"})");
  ASSERT_TRUE(deploy());
  auto got = seen();
  ASSERT_GE(got.size(), 2u);
  for (const auto& s : got) {
    EXPECT_EQ(s.Status, "estimated");
    EXPECT_EQ(s.Stage, "starting") << "the schedule's first half minute";
  }
}

TEST_F(ServiceDeployTest, TheHealthWaitEndsAtItsDeadline) {
  start(pacedScenario(1, 1), kPacedSpeed);
  auto [ctx, cancel] = Context::withTimeout({}, 300ms);
  int ticks = 0;
  // Nothing was deployed in this scenario, so the service does not become healthy and the 300 ms
  // limit ends the wait.
  auto st = waitHealthyWithProgress(
      target(), ctx, [&](Elapsed) { ++ticks; }, Time::now());
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().isDeadlineExceeded()) << st.error().text();
  EXPECT_GE(ticks, 1);
  // The text is chosen by the kind of error, not by the time that passed: this wait lasted 300 ms.
  EXPECT_EQ(serviceStartupFailure(st.error().text(), st.error()),
            "模型服务在 45 分钟内未就绪，已结束本次等待，避免继续长时间等待");
}

TEST_F(ServiceDeployTest, CancellingTheCallerEndsTheDeployAndItsRequest) {
  Scenario s = pacedScenario(1, 1);
  // Makes loading the weights long, so the cancellation and not a normal finish ends the call.
  s.Timings.LoadingWeightsSeconds = 3600;
  start(s, kPacedSpeed);
  auto [ctx, cancel] = Context::withCancel({});
  std::thread canceller([&, cancel = cancel] {
    // Waits for the first status, so that the cancellation hits a deploy already under way.
    while (seen().empty())
      std::this_thread::sleep_for(5ms);
    cancel();
  });
  auto st = deployServiceWithProgress(
      target(), ctx, [this](const auto& r) { record(r); },
      modelServiceDeployRequest("services: {}\n"));
  // Must come before the fatal check: leaving the test with a joinable std::thread would call
  // std::terminate.
  canceller.join();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().isCanceled()) << st.error().text();
}

}  // namespace
}  // namespace dsx::sim
