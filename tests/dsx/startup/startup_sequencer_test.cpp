// The start-up sequencer with a short dwell: order and content of what it emits.
#include "dsx/startup/startup_sequencer.hpp"

#include <gtest/gtest.h>

#include <mutex>
#include <thread>
#include <vector>

namespace dsx {
namespace {

using namespace std::chrono_literals;

// The fixed progress and message mark a report as the host's own, since stages the sequencer makes
// up carry their band's figures and wording.
HostServiceDeployStatus hostReport(std::string stage, std::string status = "") {
  HostServiceDeployStatus s;
  s.ServiceID = "svc";
  s.Stage = std::move(stage);
  s.Status = std::move(status);
  s.Progress = 50;
  s.Message = "from the host";
  return s;
}

struct Emitted {
  HostServiceDeployStatus status;
  SteadyClock::time_point at;
};

// The callback and the helpers share emitted, and each access takes mu. The mutex is not
// recursive, so a helper holding it walks emitted directly instead of calling snapshot or stages.
// A test that needs another dwell sets it before make.
struct SequencerTest : ::testing::Test {
  std::mutex mu;
  std::vector<Emitted> emitted;
  SteadyClock::duration dwell = 40ms;

  // The callback captures this, so the sequencer must not outlive the fixture; the tests keep it
  // as a local.
  startupPhaseSequencer make(Context ctx = {}) {
    return startupPhaseSequencer(ctx, dwell, [this](const HostServiceDeployStatus& s) {
      std::lock_guard lock(mu);
      emitted.push_back({s, SteadyClock::now()});
    });
  }
  std::vector<Emitted> snapshot() {
    std::lock_guard lock(mu);
    return emitted;
  }
  std::vector<std::string> stages() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : emitted)
      out.push_back(e.status.Stage);
    return out;
  }
  // Consecutive stage changes are at least the dwell apart (a lower bound only).
  void expectDwellBetweenStages() {
    std::lock_guard lock(mu);
    // The gap is measured from the entry just before, which is the start of that stage only if the
    // stage was emitted once, as in the tests that call this.
    for (size_t i = 1; i < emitted.size(); ++i) {
      if (emitted[i].status.Stage == emitted[i - 1].status.Stage) continue;
      EXPECT_GE(emitted[i].at - emitted[i - 1].at, dwell) << "before " << emitted[i].status.Stage;
    }
  }
};

TEST_F(SequencerTest, SkippedStagesAreFilledInOrderBeforeTheReport) {
  auto seq = make();
  seq.Publish(hostReport("starting"));
  // Publish returns only after the filled-in stages and the report itself are out, so the list can
  // be checked at once.
  seq.Publish(hostReport(" Compiling_Kernels "));
  EXPECT_EQ(stages(), (std::vector<std::string>{"starting", "loading_weights", "initializing_kv",
                                                "compiling_kernels"}));
  auto got = snapshot();
  ASSERT_EQ(got.size(), 4u);
  // A filled-in stage is shown at phase 1: 80 + 1% of 8 rounds down to 80. The service id comes
  // from the host's reports.
  const auto& weights = got[1].status;
  EXPECT_EQ(weights.Status, "estimated");
  EXPECT_EQ(weights.Progress, 80);
  EXPECT_EQ(weights.PhaseProgress, 1);
  EXPECT_EQ(weights.Message, "加载AI模型权重");
  EXPECT_EQ(weights.ServiceID, "svc");
  EXPECT_EQ(got[2].status.Progress, 88);
  // The host's own report comes last, with the stage word normalised and nothing else changed.
  EXPECT_EQ(got[3].status.Message, "from the host");
  EXPECT_EQ(got[3].status.Progress, 50);
  expectDwellBetweenStages();
}

TEST_F(SequencerTest, LateStagesAreDroppedAndOthersPassThrough) {
  auto seq = make();
  seq.Publish(hostReport("initializing_kv"));  // the first emission waits for nothing
  seq.Publish(hostReport("loading_weights"));  // an earlier stage: dropped
  for (int i = 0; i < 10; ++i)
    seq.Publish(hostReport("initializing_kv"));     // the current stage: at once, no dwell
  seq.Publish(hostReport("pulling"));               // no start-up stage: straight through
  seq.Publish(hostReport("compose up", "failed"));  // a failure: straight through
  auto got = stages();
  // Two filled-in stages, the first initializing_kv, its ten repeats, then pulling and the
  // failure: 2 + 1 + 10 + 2 = 15. The late loading_weights would make it 16.
  ASSERT_EQ(got.size(), 15u);
  EXPECT_EQ(got[0], "starting");
  EXPECT_EQ(got[1], "loading_weights");
  for (int i = 2; i < 13; ++i)
    EXPECT_EQ(got[i], "initializing_kv") << i;
  EXPECT_EQ(got[13], "pulling");
  EXPECT_EQ(got[14], "compose up");
  EXPECT_EQ(snapshot()[14].status.Status, "failed");
}

TEST_F(SequencerTest, FinishDrivesToHealthCheck) {
  auto seq = make();
  HostServiceDeployStatus starting;
  starting.ServiceID = "kestrelrun-vela38-uncensored";
  seq.Publish(startupPhaseStatusFrom("starting", 0, starting));
  // Finish walks through the remaining stages with the same dwell, and they take over the service
  // id of the published status.
  EXPECT_TRUE(seq.Finish());
  EXPECT_EQ(stages(), (std::vector<std::string>{"starting", "loading_weights", "initializing_kv",
                                                "compiling_kernels", "health_check"}));
  expectDwellBetweenStages();
  auto got = snapshot();
  const auto& last = got.back().status;
  EXPECT_EQ(last.Progress, 99);
  EXPECT_EQ(last.PhaseProgress, 100);
  EXPECT_EQ(last.Message, "等待模型服务健康检查");
  EXPECT_EQ(last.ServiceID, "kestrelrun-vela38-uncensored");
  EXPECT_GE(SteadyClock::now() - got.back().at, dwell) << "the last stage stays on show";
}

TEST_F(SequencerTest, CancellingTheContextEndsAWaitingPublish) {
  dwell = 1h;
  auto [ctx, cancel] = Context::withCancel({});
  auto seq = make(ctx);
  seq.Publish(hostReport("starting"));
  std::thread canceller([cancel = cancel] {
    std::this_thread::sleep_for(50ms);
    cancel();
  });
  seq.Publish(hostReport("health_check"));  // would wait an hour per stage
  canceller.join();
  // The cancelled wait emits neither the stages in between nor health_check itself, and Finish
  // then reports false.
  EXPECT_EQ(stages(), std::vector<std::string>{"starting"});
  EXPECT_FALSE(seq.Finish());
}

// An exact stage name counts even in a failed report; otherwise a failure gets no stage, whatever
// its message says. Unlike the stage message, which falls back to starting, a report that merely
// mentions "start" gives an empty result here.
TEST(SequencerStages, WhichStageAReportBelongsTo) {
  struct Case {
    std::string stage, status, message, want;
  } cases[] = {
      {" Loading_Weights ", "", "", "loading_weights"},
      {"ready", "", "", "health_check"},
      {"x", "Completed", "", "health_check"},
      {"health_check", "failed", "", "health_check"},
      {"x", "failed", "weights", ""},
      {"cancelled", "", "", ""},
      {"x", "", "Triton", "compiling_kernels"},
      {"starting", "", "", "starting"},
      {"booting", "", "start", ""},
  };
  for (const auto& c : cases) {
    HostServiceDeployStatus s;
    s.Stage = c.stage;
    s.Status = c.status;
    s.Message = c.message;
    EXPECT_EQ(sequencedStartupStage(s), c.want) << c.stage << "/" << c.status << "/" << c.message;
  }
  EXPECT_EQ(startupStageName(" HEALTH_check"), "health_check");
  EXPECT_EQ(startupStageName("pulling"), "");
  // An unknown stage is treated as starting. Phase 150 is cut to 100, which puts the overall
  // figure at that band's end, 75 + 5 = 80.
  auto madeUp = startupPhaseStatusFrom("mystery", 150, {});
  EXPECT_EQ(madeUp.Progress, 80);
  EXPECT_EQ(madeUp.PhaseProgress, 100);
  EXPECT_EQ(madeUp.Message, "启动AI模型");
}

}  // namespace
}  // namespace dsx
