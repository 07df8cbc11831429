// TimeLeft: how long a run still has to go in all, the record's overallEtaSeconds.
//
// A deployment goes through its steps in one order (download, verify, transfer, image, cache,
// memory, startup, health), skipping those with nothing to do; a restart has the last three.
// The time left is the open step's own and the expected length of each step after it:
//  - download and verify: the host's time left for its job (which covers the verification),
//    else the bytes left at the reported speed; a job that reports neither adds nothing yet.
//    Once told, the step's figure never vanishes: a job that stops telling its pace (a stall) is
//    taken to need what it last told plus however long it has stood still since;
//  - transfer: before it begins, the bytes the pod lacks (planned when the run looked at the pod)
//    at the speed of an earlier run's transfer, else at the link's expected speed
//    (Timings::expectedTransferBytesPerSecond; the download's speed is another link's); while it
//    runs, the bytes left at its average speed so far weighed against that expectation
//    (Timings::expectedSpeedWeight), so that a slow start or a burst moves the figure a little.
//    This is also the step's own time left that the record shows (etaSeconds), so the step never
//    tells more than the whole run;
//  - image, cache, start-up (startup and health together): the length an earlier run measured
//    (RunFigures), else the Timings' expectation (the cache: none until a run restored it);
//    while under way, that less the time spent; once a step overruns it, a quarter of the
//    overrun, as a step that takes longer than it did before still has some way to go (the
//    whole figure is never below 1 s). The image takes longer
//    when its archive must be downloaded onto the drive first, which the run cannot see ahead:
//    a run that downloads the model is taken to download the archive too (both are missing
//    from a drive that was never used), and its image is measured and expected as such;
//  - memory: nothing of its own, unless the step waits for memory to come back (planned by the
//    memory step when it begins to wait); then like the image, from the last such wait
//    measured, else Timings::expectedMemoryRelease.
// Unknown before a deployment's first step, whose presence tells what the run has to do.
// A step that a run taken up again after a restart of the service follows (host work begun
// before the restart) is timed from when it truly began where that is known, and is never noted
// as a measurement: it was not watched whole.
//
// Steps are told by the run's StepTimer; the record's figures come with each change of it. What
// a step measured is noted in RunFigures when it succeeds. Safe to use from the run's thread and
// from a thread that reports its progress (an upload's).
#pragma once

#include <cstdint>
#include <mutex>
#include <optional>
#include <string_view>

#include "dsx/metrics/step_timer.hpp"
#include "dsx/pipeline/run_figures.hpp"
#include "dsx/records/record.hpp"
#include "dsx/timings.hpp"

namespace dsx {

class TimeLeft final : public StepListener {
 public:
  enum class Kind { Deployment, Restart };

  // figures: what earlier runs measured, and where this one's is noted (none when null).
  TimeLeft(RunFigures* figures, const Timings& timings, Kind kind);

  void stepBegan(std::string_view step, SteadyClock::time_point at) override;
  void stepEnded(std::string_view step, std::string_view outcome,
                 SteadyClock::time_point at) override;
  void stepPlanned(std::string_view step, int64_t bytes) override;
  // The step is timed from when it truly began, when known, and not noted as a measurement.
  void stepTakenUp(std::string_view step, std::optional<SteadyClock::time_point> began) override;
  // The open step stood still this long, waiting for the host: what it was expected to take from
  // its beginning counts from that much later.
  void paused(SteadyClock::duration lasted);

  // Whole seconds left, each at least 1: the whole run's and, where this estimate is the step's
  // own (the transfer), the open step's.
  struct Seconds {
    int64_t run = 0;
    std::optional<int64_t> step{};
  };
  // From the record as just changed by the run; nullopt while unknown.
  std::optional<Seconds> seconds(const DeploymentRecord& record, SteadyClock::time_point now);

 private:
  struct Estimate {
    double run = 0;
    std::optional<double> step{};
  };
  std::optional<Estimate> estimate(const DeploymentRecord& r, SteadyClock::time_point now);
  // The download job's own time left, from what it tells or last told.
  std::optional<double> downloadLeft(const DeploymentRecord& r, SteadyClock::time_point now);
  void observe(const DeploymentRecord& r, SteadyClock::time_point now);

  RunFigures* const figures_;
  const MeasuredFigures earlier_;  // as the run began
  const Timings timings_;
  const Kind kind_;

  mutable std::mutex mu_;
  int reached_ = -1;  // the last step begun, as its place in the order
  bool open_ = false;
  int64_t transferBytes_ = 0;  // what the model transfer will move, once planned
  SteadyClock::time_point stepBegan_{};
  SteadyClock::time_point startupBegan_{};
  bool downloaded_ = false;      // the model download reported a speed: it moved bytes
  bool imageLoaded_ = false;     // this run's image step loaded an image (not one already there)
  bool memoryWaits_ = false;     // this run's memory step waits for memory to come back
  bool takenUp_ = false;         // the open step was not watched whole
  bool startupTakenUp_ = false;  // nor was the start-up, which the health step measures
  struct Told {
    SteadyClock::time_point at;
    double seconds;
  };
  std::optional<Told> downloadTold_;  // what the open download step last told of itself
  struct Sample {
    SteadyClock::time_point at;
    int64_t bytes;
  };
  std::optional<Sample> transferFirst_, transferLast_;
};

}  // namespace dsx
