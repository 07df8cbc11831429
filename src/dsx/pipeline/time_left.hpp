// TimeLeft: how long a run still has to go in all, the record's overallEtaSeconds.
//
// A deployment goes through its steps in one order (download, verify, transfer, image, cache,
// memory, startup, health), skipping those with nothing to do; a restart has the last three.
// The time left is the open step's own and the expected length of each step after it:
//  - download and verify: the host's time left for its job (which covers the verification),
//    else the bytes left at the reported speed; a job that reports neither adds nothing yet;
//  - transfer: before it begins, the bytes the pod lacks (planned when the run looked at the pod)
//    at the speed of an earlier run's transfer, else at the link's expected speed
//    (Timings::expectedTransferBytesPerSecond; the download's speed is another link's); while it
//    runs, the bytes left at its average speed so far weighed against that expectation
//    (Timings::expectedSpeedWeight), so that a slow start or a burst moves the figure a little;
//  - image, cache, start-up (startup and health together): the length an earlier run measured
//    (RunFigures), else the Timings' expectation (the cache: none until a run restored it);
//    while under way, that less the time spent; once a step overruns it, a quarter of the
//    overrun, as a step that takes longer than it did before still has some way to go (the
//    whole figure is never below 1 s). The image takes twice as long
//    when its archive must be downloaded onto the drive first, which the run cannot see ahead:
//    a run that downloads the model is taken to download the archive too (both are missing
//    from a drive that was never used), and its image is measured and expected as such;
//  - memory: nothing of its own (its wait is said by its message).
// Unknown (0: the record leaves it out) before a deployment's first step, whose presence tells
// what the run has to do.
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

  // Whole seconds left (at least 1), from the record as just changed by the run; 0 when
  // unknown.
  int64_t seconds(const DeploymentRecord& record, SteadyClock::time_point now);

 private:
  std::optional<double> estimate(const DeploymentRecord& r, SteadyClock::time_point now) const;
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
  bool downloaded_ = false;   // the model download reported a speed: it moved bytes
  bool imageLoaded_ = false;  // this run's image step loaded an image (not one already there)
  struct Sample {
    SteadyClock::time_point at;
    int64_t bytes;
  };
  std::optional<Sample> transferFirst_, transferLast_;
};

}  // namespace dsx
