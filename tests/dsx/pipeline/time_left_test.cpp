// TimeLeft and RunFigures: the whole run's time left from the open step's figures and what
// earlier runs measured, and what a run measures kept for the next ones, across a restart too.
#include "dsx/pipeline/time_left.hpp"

#include <gtest/gtest.h>

#include <cmath>

#include "dsx/metrics/service_metrics.hpp"
#include "support/test_support.hpp"

namespace dsx {
namespace time_left {

using namespace std::chrono_literals;

constexpr int64_t kModelBytes = 10'000;
const SteadyClock::time_point t0 = SteadyClock::now();

DeploymentRecord recordWith(std::string_view stage, int64_t current, int64_t total, int64_t speed,
                            int64_t eta) {
  DeploymentRecord r;
  r.Status = kStatusDeploying;
  r.Stage = stage;
  r.CurrentBytes = current;
  r.TotalBytes = total;
  r.SpeedBytesPerSecond = speed;
  r.ETASeconds = eta;
  return r;
}

// The whole run's time left told, 0 while unknown.
int64_t told(TimeLeft& left, const DeploymentRecord& r, SteadyClock::time_point at) {
  auto s = left.seconds(r, at);
  return s ? s->run : 0;
}

// Timings of round figures: image 15 s, 30 s with its archive's download, cache 5 s, start-up
// 50 s, a link to the pod of 1,000 B/s weighed as 10 s of measurement.
Timings roundTimings() {
  Timings t;
  t.expectedTransferBytesPerSecond = 1'000;
  t.expectedSpeedWeight = 10s;
  t.expectedImage = 15s;
  t.expectedImageWithArchive = 30s;
  t.expectedCache = 5s;
  t.expectedStartup = 50s;
  return t;
}

TEST(TimeLeft, SumsTheOpenStepAndTheStepsAfterIt) {
  struct Case {
    const char* name;
    MeasuredFigures earlier;
    std::string_view step;
    SteadyClock::duration spent;
    DeploymentRecord record;
    int64_t want;
    int64_t planned = kModelBytes;  // what the pod lacks
  };
  const Case cases[] = {
      // The host's 20 s for its job, the model at the link's expected 1,000 B/s, the image with
      // its archive's download, the start-up.
      {"download, nothing measured before",
       {},
       kStepDownload,
       5s,
       recordWith("downloading", 0, 40'000, 1'000, 20),
       20 + 10 + 30 + 50},
      {"download to a pod that lacks one small file",
       {},
       kStepDownload,
       5s,
       recordWith("downloading", 0, 40'000, 1'000, 20),
       20 + 1 + 30 + 50,
       1'000},
      {"download, an earlier transfer's speed and cache",
       {.TransferBytesPerSecond = 500, .CacheSeconds = 4},
       kStepDownload,
       5s,
       recordWith("downloading", 0, 40'000, 1'000, 20),
       20 + 20 + 30 + 4 + 50},
      {"download without the host's time left: the bytes left at its speed",
       {},
       kStepDownload,
       5s,
       recordWith("downloading", 30'000, 40'000, 1'000, 0),
       10 + 10 + 30 + 50},
      // The download's pace says nothing of the link to the pod: a fast download must not make
      // the transfer look short.
      {"download at 100,000 B/s: the transfer still at the link's expected speed",
       {},
       kStepDownload,
       5s,
       recordWith("downloading", 0, 400'000, 100'000, 4),
       4 + 10 + 30 + 50},
      // Its first look has measured nothing: the bytes left at the expected speed, whatever the
      // step's own first figures say (the model was on the drive: so is the archive).
      {"transfer, first look",
       {},
       kStepTransfer,
       5s,
       recordWith("transferring", 6'000, 10'000, 400, 10),
       4 + 15 + 50},
      {"transfer before any byte moved",
       {},
       kStepTransfer,
       0s,
       recordWith("transferring", 0, 10'000, 0, 0),
       10 + 15 + 50},
      {"transfer, first look, an earlier run's speed",
       {.TransferBytesPerSecond = 2'000},
       kStepTransfer,
       0s,
       recordWith("transferring", 0, 10'000, 0, 0),
       5 + 15 + 50},
      {"image under way: its expectation less the time spent",
       {},
       kStepImage,
       9s,
       recordWith("loading", 0, 0, 0, 0),
       6 + 50},
      {"image past its expectation: a quarter of the overrun, or the host's longer time left",
       {},
       kStepImage,
       20s,
       recordWith("transferring", 0, 100, 10, 25),
       25 + 50},
      {"image measured before",
       {.ImageSeconds = 10},
       kStepImage,
       4s,
       recordWith("loading", 0, 0, 0, 0),
       6 + 50},
      {"memory", {.StartupSeconds = 40}, kStepMemory, 3s, recordWith("stopping", 0, 0, 0, 0), 40},
      {"start-up under way", {}, kStepStartup, 20s, recordWith("loading_weights", 0, 0, 0, 0), 30},
      // On time, the last second is told as such: a floor would tell it as several.
      {"start-up as it comes due: the least told, 1 s",
       {},
       kStepHealth,
       50s,
       recordWith("health_check", 0, 0, 0, 0),
       1},
      {"start-up 40 s past its expectation: a quarter of the overrun",
       {},
       kStepHealth,
       90s,
       recordWith("health_check", 0, 0, 0, 0),
       10},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testing::TempDir dir;
    RunFigures figures(dir.path(), kModelBytes);
    figures.note(c.earlier);
    TimeLeft left(&figures, roundTimings(), TimeLeft::Kind::Deployment);
    left.stepPlanned(kStepTransfer, c.planned);
    if (c.step == kStepHealth) left.stepBegan(kStepStartup, t0);
    left.stepBegan(c.step, t0);
    EXPECT_EQ(told(left, c.record, t0 + c.spent), c.want);
  }
}

TEST(TimeLeft, IsUnknownBeforeADeploymentsFirstStepAndTheStartUpForARestart) {
  const auto r = recordWith("checking", 0, 0, 0, 0);
  TimeLeft deployment(nullptr, roundTimings(), TimeLeft::Kind::Deployment);
  deployment.stepPlanned(kStepTransfer, kModelBytes);
  EXPECT_EQ(told(deployment, r, t0), 0);
  // A download job that is queued tells no pace: its own time cannot be told yet.
  deployment.stepBegan(kStepDownload, t0);
  EXPECT_EQ(told(deployment, recordWith("downloading", 0, 40'000, 0, 0), t0), 0);

  TimeLeft restart(nullptr, roundTimings(), TimeLeft::Kind::Restart);
  EXPECT_EQ(told(restart, r, t0), 50);
}

// Once a download has told its pace, its figure never vanishes: a job that stops telling it (a
// stall) keeps what it last told and grows by the time it stands still; a finished one adds none.
TEST(TimeLeft, ADownloadThatStopsTellingItsPaceGrowsWithTheStall) {
  TimeLeft left(nullptr, roundTimings(), TimeLeft::Kind::Deployment);
  left.stepPlanned(kStepTransfer, kModelBytes);
  left.stepBegan(kStepDownload, t0);
  const int64_t after = 10 + 30 + 50;  // transfer, image with its archive, start-up
  EXPECT_EQ(told(left, recordWith("downloading", 0, 40'000, 1'000, 20), t0), 20 + after);
  EXPECT_EQ(told(left, recordWith("downloading", 20'000, 40'000, 0, 0), t0 + 5s), 25 + after);
  EXPECT_EQ(told(left, recordWith("downloading", 20'000, 40'000, 0, 0), t0 + 15s), 35 + after);
  EXPECT_EQ(told(left, recordWith("transferring", 40'000, 40'000, 0, 0), t0 + 16s), after);
}

// A memory step that waits for memory to come back is timed like the image: the last such wait,
// else the expectation, counting down, then a quarter of the overrun.
TEST(TimeLeft, AMemoryWaitIsTimedFromTheLastOneOrTheExpectation) {
  Timings timings = roundTimings();
  timings.expectedMemoryRelease = 20s;
  testing::TempDir dir;
  RunFigures figures(dir.path(), kModelBytes);
  const auto memory = recordWith("starting", 0, 0, 0, 0);
  {
    TimeLeft restart(&figures, timings, TimeLeft::Kind::Restart);
    restart.stepBegan(kStepMemory, t0);
    EXPECT_EQ(told(restart, memory, t0), 50) << "no wait planned: nothing of its own";
    restart.stepPlanned(kStepMemory, 1);
    EXPECT_EQ(told(restart, memory, t0 + 5s), 15 + 50);
    EXPECT_EQ(told(restart, memory, t0 + 40s), 5 + 50);
    restart.stepEnded(kStepMemory, kOutcomeSucceeded, t0 + 40s);
  }
  EXPECT_DOUBLE_EQ(figures.figures().MemoryReleaseSeconds, 40);
  TimeLeft next(&figures, timings, TimeLeft::Kind::Restart);
  next.stepBegan(kStepMemory, t0);
  next.stepPlanned(kStepMemory, 1);
  EXPECT_EQ(told(next, memory, t0 + 10s), 30 + 50);
}

// The transfer's own time left is the run's estimate of it: never more than the whole run's.
TEST(TimeLeft, TheTransfersOwnFigureIsTheOneInTheWholeRunsFigure) {
  TimeLeft left(nullptr, roundTimings(), TimeLeft::Kind::Deployment);
  left.stepBegan(kStepTransfer, t0);
  auto s = left.seconds(recordWith("transferring", 0, 400'000, 0, 0), t0);
  ASSERT_TRUE(s && s->step);
  EXPECT_EQ(*s->step, 400);
  EXPECT_EQ(s->run, 400 + 15 + 50);
}

// A transfer's time left follows its average speed so far, weighed against the expectation as
// 10 s of measurement: a slow first second cannot make it leap, a minute of measurement decides.
TEST(TimeLeft, ATransfersOwnSpeedTakesOverFromTheExpectationSmoothly) {
  TimeLeft left(nullptr, roundTimings(), TimeLeft::Kind::Deployment);
  left.stepBegan(kStepTransfer, t0);
  auto at = [&](SteadyClock::duration d, int64_t moved) {
    return told(left, recordWith("transferring", moved, 400'000, 0, 0), t0 + d);
  };
  EXPECT_EQ(at(0s, 0), 400 + 15 + 50);
  // 100 B in the first second (a slow start): (100 + 10,000) B / 11 s, not 100 B/s.
  EXPECT_EQ(at(1s, 100), std::llround(399'900 / (10'100.0 / 11)) + 15 + 50);
  // A minute at 4,000 B/s: (240,100 + 10,000) B / 71 s.
  EXPECT_EQ(at(61s, 240'100), std::llround(159'900 / (250'100.0 / 71)) + 15 + 50);
}

TEST(TimeLeft, WhatARunMeasuredIsWhatTheNextOnesExpectAfterARestartToo) {
  testing::TempDir dir;
  {
    RunFigures figures(dir.path(), kModelBytes);
    TimeLeft run(&figures, roundTimings(), TimeLeft::Kind::Deployment);
    run.stepBegan(kStepDownload, t0 - 10s);  // the model downloaded: the archive too
    told(run, recordWith("downloading", 0, 100, 10, 10), t0 - 9s);
    run.stepEnded(kStepDownload, kOutcomeSucceeded, t0);
    run.stepBegan(kStepTransfer, t0);
    told(run, recordWith("transferring", 2'000, 10'000, 0, 0), t0 + 1s);
    told(run, recordWith("transferring", 10'000, 10'000, 0, 0), t0 + 5s);
    run.stepEnded(kStepTransfer, kOutcomeSucceeded, t0 + 5s);  // 8,000 B in 4 s
    run.stepBegan(kStepImage, t0 + 5s);
    told(run, recordWith("loading", 0, 0, 0, 0), t0 + 6s);
    run.stepEnded(kStepImage, kOutcomeSucceeded, t0 + 17s);
    run.stepBegan(kStepCache, t0 + 17s);
    run.stepEnded(kStepCache, kOutcomeFailed, t0 + 19s);  // a failed step teaches nothing
    run.stepBegan(kStepStartup, t0 + 20s);
    run.stepEnded(kStepStartup, kOutcomeSucceeded, t0 + 30s);
    run.stepBegan(kStepHealth, t0 + 30s);
    run.stepEnded(kStepHealth, kOutcomeSucceeded, t0 + 62s);
  }
  RunFigures reopened(dir.path(), kModelBytes);
  const MeasuredFigures kept = reopened.figures();
  EXPECT_EQ(kept.TransferBytesPerSecond, 2'000);
  EXPECT_DOUBLE_EQ(kept.ImageWithArchiveSeconds, 12);
  EXPECT_DOUBLE_EQ(kept.ImageSeconds, 0);
  EXPECT_DOUBLE_EQ(kept.CacheSeconds, 0);
  EXPECT_DOUBLE_EQ(kept.StartupSeconds, 42);

  // A later run expects those: the model at 2,000 B/s, image 12 s, start-up 42 s.
  TimeLeft next(&reopened, roundTimings(), TimeLeft::Kind::Deployment);
  next.stepPlanned(kStepTransfer, kModelBytes);
  next.stepBegan(kStepDownload, t0);
  EXPECT_EQ(told(next, recordWith("downloading", 0, 100, 10, 10), t0), 10 + 5 + 12 + 42);

  // An image that was already in the pod took no time worth keeping; one loaded from an
  // archive already on the drive (no model download in the run) is the image without archive.
  TimeLeft quick(&reopened, roundTimings(), TimeLeft::Kind::Deployment);
  quick.stepBegan(kStepImage, t0);
  told(quick, recordWith("pulling", 0, 0, 0, 0), t0);
  quick.stepEnded(kStepImage, kOutcomeSucceeded, t0 + 1s);
  TimeLeft fromDrive(&reopened, roundTimings(), TimeLeft::Kind::Deployment);
  fromDrive.stepBegan(kStepImage, t0);
  told(fromDrive, recordWith("loading", 0, 0, 0, 0), t0);
  fromDrive.stepEnded(kStepImage, kOutcomeSucceeded, t0 + 7s);
  const MeasuredFigures after = RunFigures(dir.path(), kModelBytes).figures();
  EXPECT_DOUBLE_EQ(after.ImageWithArchiveSeconds, 12);
  EXPECT_DOUBLE_EQ(after.ImageSeconds, 7);
}

// A run taken up after a restart of the service follows host work begun before it: a step it
// did not watch whole is never noted as a measurement, and the start-up, whose deploy was sent at
// a known time, is timed from then rather than starting again from nothing.
TEST(TimeLeft, AStepTakenUpAfterARestartIsTimedFromItsBeginAndNeverNoted) {
  testing::TempDir dir;
  {
    RunFigures figures(dir.path(), kModelBytes);
    TimeLeft run(&figures, roundTimings(), TimeLeft::Kind::Deployment);
    run.stepBegan(kStepImage, t0);
    run.stepTakenUp(kStepImage, std::nullopt);  // an image load under way before the restart
    told(run, recordWith("loading", 0, 0, 0, 0), t0 + 1s);
    run.stepEnded(kStepImage, kOutcomeSucceeded, t0 + 8s);
    run.stepBegan(kStepStartup, t0 + 8s);
    run.stepTakenUp(kStepStartup, t0 - 22s);  // the deploy was sent 30 s before
    // 50 s expected, 30 of them spent: 20 s left, not 50.
    EXPECT_EQ(told(run, recordWith("starting", 0, 0, 0, 0), t0 + 8s), 20);
    run.stepEnded(kStepStartup, kOutcomeSucceeded, t0 + 10s);
    run.stepBegan(kStepHealth, t0 + 10s);
    run.stepEnded(kStepHealth, kOutcomeSucceeded, t0 + 20s);
  }
  const MeasuredFigures kept = RunFigures(dir.path(), kModelBytes).figures();
  EXPECT_DOUBLE_EQ(kept.ImageSeconds, 0);
  EXPECT_DOUBLE_EQ(kept.StartupSeconds, 0);
}

}  // namespace time_left
}  // namespace dsx

namespace dsx {
namespace time_left {

// A corrupt or hand-edited file cannot make the time left absurd: each figure that is not a
// plausible measurement is dropped when read, the others kept; a run's own are checked alike.
TEST(RunFigures, ImplausibleFiguresAreDroppedWhenReadOrMeasured) {
  const struct {
    const char* file;
    MeasuredFigures want;
  } cases[] = {
      {R"({"startupSeconds":1e15,"imageSeconds":12})", {.ImageSeconds = 12}},
      {R"({"cacheSeconds":-1e9,"startupSeconds":40})", {.StartupSeconds = 40}},
      {R"({"transferBytesPerSecond":-5,"cacheSeconds":86401})", {}},
      {R"({"transferBytesPerSecond":200000000000,"imageWithArchiveSeconds":86400})",
       {.ImageWithArchiveSeconds = 86400}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    testing::TempDir dir;
    testing::writeFile(dir.path() + "/run-figures.json", c.file);
    const MeasuredFigures read = RunFigures(dir.path(), kModelBytes).figures();
    EXPECT_EQ(json::encode(json::toJSON(read)), json::encode(json::toJSON(c.want)));
  }
  // A speed at which the model's files would take more than a day is no measurement either: a
  // 20 GB model needs at least 231,481 B/s.
  for (const auto& [speed, kept] :
       {std::pair<int64_t, bool>{1, false}, {231'480, false}, {231'481, true}}) {
    SCOPED_TRACE(speed);
    testing::TempDir dir;
    testing::writeFile(dir.path() + "/run-figures.json",
                       R"({"transferBytesPerSecond":)" + std::to_string(speed) + "}");
    EXPECT_EQ(RunFigures(dir.path(), 20'000'000'000).figures().TransferBytesPerSecond,
              kept ? speed : 0);
  }
  testing::TempDir dir;
  RunFigures figures(dir.path(), kModelBytes);
  figures.note({.CacheSeconds = -1e9, .StartupSeconds = 1e15});
  EXPECT_EQ(json::encode(json::toJSON(figures.figures())), "{}");
  EXPECT_TRUE(testing::readFile(dir.path() + "/run-figures.json").empty()) << "nothing written";
}

}  // namespace time_left
}  // namespace dsx
