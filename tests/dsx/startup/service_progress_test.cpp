// The pure start-up arithmetic: how host reports become stages and percentages, when a
// progress record belongs to this deployment, and the time-based estimates.
#include <gtest/gtest.h>

#include "dsx/hostbridge/host_client.hpp"
#include "dsx/startup/progress_model.hpp"
#include "dsx/startup/service_progress.hpp"

namespace dsx {
namespace {

using namespace std::chrono_literals;

// Outside pulls, Progress is read as the share of the report's stage unless AggregateProgress is
// set: 50 while loading weights becomes 84 overall, not 50.
HostServiceDeployStatus report(std::string stage, int64_t progress = 0, std::string message = "") {
  HostServiceDeployStatus s;
  s.Stage = std::move(stage);
  s.Progress = progress;
  s.Message = std::move(message);
  return s;
}

// Each stage owns a band of the overall percentage, and the phase places the report inside it,
// rounded down. A pull's 40 is half of its 80, so phase 50 in the band 72 to 75 gives 73.5, shown
// as 73. Unrecognised words fall back to starting, where text such as "spinning up" is kept.
TEST(ServiceStageMessage, ReportsLandInTheirStageWithTheirFigures) {
  struct Case {
    std::string name;
    HostServiceDeployStatus in;
    StageProgress want;
  };
  // Marks Progress as the overall figure already. A host phase of 0 then gives way to one derived
  // from that figure, so 90 in initializing_kv yields 33, while a phase of 150 is cut to 100.
  auto aggregate = [](HostServiceDeployStatus s, int64_t phase) {
    s.AggregateProgress = true;
    s.PhaseProgress = phase;
    return s;
  };
  auto withLayer = [](HostServiceDeployStatus s, std::string layer) {
    s.CurrentLayer = std::move(layer);
    return s;
  };
  // Byte counts take precedence over Progress: 3 of 4 gives phase 75 despite the reported 10, and
  // 80 + 75% of 8 is 86.
  auto withBytes = [](HostServiceDeployStatus s, int64_t current, int64_t total) {
    s.Current = current;
    s.Total = total;
    return s;
  };
  // The stage is empty here, so Status alone must lead to health_check. The overall figure stops
  // at 99, as in the other rows that report 100.
  HostServiceDeployStatus complete = report("", 100);
  complete.Status = "complete";
  std::vector<Case> cases = {
      {"weights named in any case",
       report("booting", 50, "Reading WEIGHTS"),
       {"loading_weights", "加载AI模型权重", 84, 50}},
      {"cuda alone means kernels",
       report("x", 0, "building Cuda graphs"),
       {"compiling_kernels", "编译 CUDA 内核", 94, 0}},
      {"kv comes before image",
       report("x", 0, "image kv"),
       {"initializing_kv", "初始化 KV Cache", 88, 0}},
      {"health check at 100 stays below 100",
       report("health_check", 100),
       {"health_check", "等待模型服务健康检查", 99, 100}},
      {"aggregate 100 stays below 100",
       aggregate(report("starting", 100), 0),
       {"starting", "启动AI模型", 99, 100}},
      {"pull counts 80 as done", report("pulling", 40, "pulling"), {"pulling", "pulling", 73, 50}},
      {"pull at 80", report("pulling", 80, "pulling"), {"pulling", "pulling", 75, 100}},
      {"aggregate phase behind overall",
       aggregate(report("initializing_kv", 90), 0),
       {"initializing_kv", "初始化 KV Cache", 90, 33}},
      {"aggregate phase above 100",
       aggregate(report("loading_weights", 85), 150),
       {"loading_weights", "加载AI模型权重", 85, 100}},
      {"byte counts win outside pulls",
       withBytes(report("loading_weights", 10), 3, 4),
       {"loading_weights", "加载AI模型权重", 86, 75}},
      {"layer text counts",
       withLayer(report("x"), "triton autotune"),
       {"compiling_kernels", "编译 CUDA 内核", 94, 0}},
      {"service up", complete, {"health_check", "模型服务已启动，确认 API 健康状态", 99, 100}},
      {"unknown words start",
       report("booting", 20, "spinning up"),
       {"starting", "spinning up", 76, 20}},
      {"start in the text",
       report("booting", 0, "Start container"),
       {"starting", "启动AI模型", 75, 0}},
      {"empty message", report("", 0), {"starting", "启动AI模型", 75, 0}},
  };
  for (const auto& c : cases) {
    auto got = deploymentServiceStageMessage(c.in);
    EXPECT_EQ(got.stage, c.want.stage) << c.name;
    EXPECT_EQ(got.message, c.want.message) << c.name;
    EXPECT_EQ(got.overall, c.want.overall) << c.name;
    EXPECT_EQ(got.phase, c.want.phase) << c.name;
  }
}

// The way back from an overall figure to the share of the stage's band. initializing_kv spans 88
// to 94, so 90 is 2 of 6, or 33. deploying and checking use the 75 to 80 band of starting, hence 2
// of 5 for 77. A figure below the band gives 0.
TEST(ServiceStageMessage, AggregatePhaseProgress) {
  struct Case {
    std::string stage;
    int64_t overall, want;
  } cases[] = {{"initializing_kv", 90, 33},  {"initializing_kv", 88, 0},
               {"initializing_kv", 94, 100}, {"pulling", 73, 33},
               {"waiting", 98, 50},          {"deploying", 77, 40},
               {"checking", 77, 40},         {"loading_weights", 50, 0}};
  for (const auto& c : cases) {
    EXPECT_EQ(aggregatePhaseProgress(c.stage, c.overall), c.want) << c.stage << " " << c.overall;
  }
}

// A record belongs to the deployment only when it is terminal, has a finish time and finished at
// most 30 seconds before the deployment began: 30 still counts, 31 does not. A cancelled record is
// not terminal, so it does not belong even when it finished after the start.
TEST(ServiceProgress, FailureOwnershipAndTerminalRecords) {
  const Time deployStart = Time::fromUnix(1'000'000);
  // Both offsets count backwards from deployStart, so a negative finishedAgo means the record
  // finished after the deployment began.
  auto record = [&](std::string stage, std::string status, int64_t startedAgo,
                    int64_t finishedAgo) {
    HostServiceDeployStatus s;
    s.Stage = std::move(stage);
    s.Status = std::move(status);
    s.StartedAt = deployStart.unixSeconds() - startedAgo;
    // INT64_MIN marks a record without a finish time. It is tested before the subtraction, which
    // would overflow with that value.
    s.FinishedAt = finishedAgo == INT64_MIN ? 0 : deployStart.unixSeconds() - finishedAgo;
    return s;
  };
  struct Case {
    std::string name;
    HostServiceDeployStatus s;
    bool failed, terminal, belongs;
  } cases[] = {
      {"failed of this run", record(" Failed ", "", 10, -5), true, true, true},
      {"finished long before", record("failed", "", 100, 31), true, true, false},
      {"at the window's edge", record("failed", "", 30, 30), true, true, true},
      {"cancelled is failed but not terminal", record("cancelled", "", 1, -1), true, false, false},
      {"status error", record("starting", "ERROR", 1, -1), true, true, true},
      {"completed", record("completed", "", 1, -1), false, true, true},
      {"not finished", record("failed", "", 1, INT64_MIN), true, true, false},
      {"running", record("loading_weights", "running", 1, -1), false, false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serviceDeployStatusFailed(c.s), c.failed) << c.name;
    EXPECT_EQ(serviceDeployStatusTerminal(c.s), c.terminal) << c.name;
    EXPECT_EQ(serviceProgressBelongsToDeployment(deployStart, c.s), c.belongs) << c.name;
    EXPECT_EQ(serviceDeploymentFailure(deployStart, c.s).has_value(), c.failed && c.belongs)
        << c.name;
  }
  EXPECT_FALSE(serviceProgressBelongsToDeployment(Time(), record("failed", "", 1, -1)));

  // The same record gains fields step by step: the fixed text is used when both are empty, Message
  // replaces it, trimmed, and Error wins over Message.
  auto failure = record("failed", "", 1, -1);
  EXPECT_EQ(serviceDeploymentFailure(deployStart, failure)->text(), "模型服务启动失败");
  failure.Message = " engine died ";
  EXPECT_EQ(serviceDeploymentFailure(deployStart, failure)->text(), "engine died");
  failure.Error = "external service start failed: compose: kestrelrun-vela38-uncensored crashed";
  EXPECT_EQ(serviceDeploymentFailure(deployStart, failure)->text(),
            normalizeHostErrorMessage(failure.Error));
}

// Progress runs linearly through each stage's span of seconds. The points fit 30 to 180 s for
// loading_weights, so 105 s is halfway: phase 50 and 80 + 4 = 84 overall. At 900 s the kernels are
// halfway from 94 to 97, and 95.5 is shown as 95. A boundary second already belongs to the next
// stage.
TEST(ServiceProgress, TimeBasedEstimates) {
  struct Case {
    double seconds;
    std::string stage;
    int64_t overall, phase;
  } cases[] = {
      {0, "starting", 75, 0},
      {15, "starting", 77, 50},
      {30, "loading_weights", 80, 0},
      {105, "loading_weights", 84, 50},
      {180, "initializing_kv", 88, 0},
      {600, "compiling_kernels", 94, 0},
      {900, "compiling_kernels", 95, 50},
      {1300, "health_check", 98, 50},
  };
  for (const auto& c : cases) {
    auto got = estimatedServiceProgress(
        std::chrono::duration_cast<Elapsed>(std::chrono::duration<double>(c.seconds)));
    EXPECT_EQ(got.stage, c.stage) << c.seconds;
    EXPECT_EQ(got.overall, c.overall) << c.seconds;
    EXPECT_EQ(got.phase, c.phase) << c.seconds;
  }
  // The estimate has to carry AggregateProgress because its Progress is an overall figure; without
  // the flag the stage mapping would read it as a share of health_check.
  auto status = estimatedServiceStatusAt(1300s, "svc");
  EXPECT_EQ(status.Status, "estimated");
  EXPECT_TRUE(status.AggregateProgress);
  EXPECT_TRUE(status.Estimated);
  EXPECT_EQ(status.ServiceID, "svc");
  EXPECT_EQ(status.Message, "等待模型服务健康检查");
}

TEST(ServiceProgress, CoarseReportsAreReplacedByEstimates) {
  auto aggregateReal = report("loading_weights", 83);
  aggregateReal.AggregateProgress = true;
  EXPECT_FALSE(coarseServiceProgressEstimate(75s, aggregateReal)) << "real aggregate figures stay";

  auto pull = report("pulling", 10);
  pull.Total = 100;
  EXPECT_FALSE(coarseServiceProgressEstimate(75s, pull)) << "a pull with byte counts stays";
  EXPECT_FALSE(coarseServiceProgressEstimate(75s, report("pulling", 10))) << "no hint: unchanged";

  // The file name in the message is the hint, as the stage word names no start-up stage. Elapsed
  // time then counts within the hinted stage: 75 of 150 s is 50. On the whole timeline 75 s would
  // give only (75 - 30) / 150, or 30.
  auto safetensors = report("running", 0, "reading model-00001.safetensors");
  safetensors.PhaseProgress = 5;
  safetensors.ServiceID = "svc";
  auto estimated = coarseServiceProgressEstimate(75s, safetensors);
  ASSERT_TRUE(estimated);
  EXPECT_EQ(estimated->Stage, "loading_weights");
  EXPECT_EQ(estimated->PhaseProgress, 50);
  EXPECT_EQ(estimated->Progress, 84);
  EXPECT_EQ(estimated->Status, "estimated");
  EXPECT_EQ(estimated->Message, "加载AI模型权重");
  EXPECT_EQ(estimated->ServiceID, "svc") << "other fields are kept";

  // The host's 40 is kept although the estimate would say 50, so the choice is not simply the
  // larger figure.
  safetensors.PhaseProgress = 40;
  EXPECT_FALSE(coarseServiceProgressEstimate(75s, safetensors)) << "the host's own figure stays";

  auto waiting = report("waiting");
  waiting.ServiceID = "svc";
  auto byTime = coarseServiceProgressEstimate(1300s, waiting);
  ASSERT_TRUE(byTime);
  EXPECT_EQ(byTime->Stage, "health_check");
  EXPECT_EQ(byTime->Progress, 98);
  EXPECT_EQ(byTime->ServiceID, "svc");

  // Long past the expected time the estimate stays short of the band's end.
  auto kernels = estimatedExplicitServiceProgress("compiling_kernels", 10000s, report("x"));
  // The phase is capped at 95, and 94 + 95% of 3 is 96.85, shown as 96.
  EXPECT_EQ(kernels.PhaseProgress, 95);
  EXPECT_EQ(kernels.Progress, 96);
}

// A deadline is recognised from either the error value or the text. A concrete cause in the text,
// such as a traceback or a lack of memory, wins over the timeout wording even when the error is a
// deadline.
TEST(ServiceProgress, StartupFailureTexts) {
  const std::string timedOut = "模型服务在 45 分钟内未就绪，已结束本次等待，避免继续长时间等待";
  struct Case {
    std::string text;
    Error err;
    std::string want;
  } cases[] = {
      {"  wait ended ", Error::deadlineExceeded(), timedOut},
      {"GET x: context deadline exceeded", Error("plain"), timedOut},
      {"deadline: Traceback (most recent call last)", Error::deadlineExceeded(),
       "deadline: Traceback (most recent call last)"},
      {"显存: 内存/显存不足", Error::deadlineExceeded(), "显存: 内存/显存不足"},
      {" engine crashed ", Error("engine crashed"), "engine crashed"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(serviceStartupFailure(c.text, c.err), c.want) << c.text;
  }
}

}  // namespace
}  // namespace dsx
