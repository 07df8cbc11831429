#include "dsx/pipeline/time_left.hpp"

#include <algorithm>
#include <array>
#include <cmath>

#include "core/numbers.hpp"
#include "dsx/metrics/service_metrics.hpp"

namespace dsx {

namespace {

constexpr std::array<std::string_view, 8> kOrder = {kStepDownload, kStepVerify, kStepTransfer,
                                                    kStepImage,    kStepCache,  kStepMemory,
                                                    kStepStartup,  kStepHealth};

constexpr int placeOf(std::string_view step) {
  for (size_t i = 0; i < kOrder.size(); ++i) {
    if (kOrder[i] == step) return static_cast<int>(i);
  }
  return -1;
}

constexpr int kDownload = placeOf(kStepDownload);
constexpr int kVerify = placeOf(kStepVerify);
constexpr int kTransfer = placeOf(kStepTransfer);
constexpr int kImage = placeOf(kStepImage);
constexpr int kCache = placeOf(kStepCache);
constexpr int kMemory = placeOf(kStepMemory);
constexpr int kStartup = placeOf(kStepStartup);
constexpr int kHealth = placeOf(kStepHealth);

double secondsBetween(SteadyClock::time_point from, SteadyClock::time_point to) {
  return std::max(0.0, std::chrono::duration<double>(to - from).count());
}

double learnedOr(double learned, Timings::Duration fallback) {
  return learned > 0 ? learned : secondsOf(fallback);
}

// What is left of a step expected to take `expected` after `spent` of it: the expectation less
// the time spent, counting down to nothing as the step comes due. A step that overruns is taken
// to need a quarter of its overrun again, so the figure grows slowly with the delay instead of
// standing on its last second, while a step that ends on time is never told as longer than it is.
double restOf(double expected, double spent) {
  return spent <= expected ? expected - spent : (spent - expected) / 4;
}

}  // namespace

TimeLeft::TimeLeft(RunFigures* figures, const Timings& timings, Kind kind)
    : figures_(figures),
      earlier_(figures ? figures->figures() : MeasuredFigures{}),
      timings_(timings),
      kind_(kind) {}

void TimeLeft::stepPlanned(std::string_view step, int64_t bytes) {
  std::lock_guard lock(mu_);
  if (step == kStepTransfer) transferBytes_ = bytes;
  if (step == kStepMemory) memoryWaits_ = bytes > 0;
}

void TimeLeft::paused(SteadyClock::duration lasted) {
  std::lock_guard lock(mu_);
  if (!open_) return;
  stepBegan_ += lasted;
  if (reached_ >= kStartup) startupBegan_ += lasted;
  if (downloadTold_) downloadTold_->at += lasted;
}

void TimeLeft::stepTakenUp(std::string_view step, std::optional<SteadyClock::time_point> began) {
  std::lock_guard lock(mu_);
  if (!open_ || placeOf(step) != reached_) return;
  takenUp_ = true;
  if (reached_ == kStartup) startupTakenUp_ = true;
  if (began && *began < stepBegan_) {
    stepBegan_ = *began;
    if (reached_ == kStartup) startupBegan_ = *began;
  }
}

void TimeLeft::stepBegan(std::string_view step, SteadyClock::time_point at) {
  const int place = placeOf(step);
  if (place < 0) return;
  std::lock_guard lock(mu_);
  reached_ = place;
  open_ = true;
  stepBegan_ = at;
  takenUp_ = false;
  downloadTold_.reset();
  if (place == kStartup) startupBegan_ = at;
}

void TimeLeft::stepEnded(std::string_view step, std::string_view outcome,
                         SteadyClock::time_point at) {
  const int place = placeOf(step);
  MeasuredFigures measured;
  {
    std::lock_guard lock(mu_);
    if (place != reached_) return;
    open_ = false;
    if (outcome != kOutcomeSucceeded) return;
    if (place == kHealth && startupTakenUp_) return;  // the start-up was not watched whole
    if (takenUp_) return;
    const double spent = secondsBetween(stepBegan_, at);
    if (place == kTransfer && transferFirst_ && transferLast_->bytes > transferFirst_->bytes) {
      const double seconds = secondsBetween(transferFirst_->at, transferLast_->at);
      if (seconds > 0) {
        measured.TransferBytesPerSecond = static_cast<int64_t>(
            static_cast<double>(transferLast_->bytes - transferFirst_->bytes) / seconds);
      }
    }
    if (place == kImage && imageLoaded_) {
      (downloaded_ ? measured.ImageWithArchiveSeconds : measured.ImageSeconds) = spent;
    }
    if (place == kCache) measured.CacheSeconds = spent;
    if (place == kMemory && memoryWaits_) measured.MemoryReleaseSeconds = spent;
    if (place == kHealth) measured.StartupSeconds = secondsBetween(startupBegan_, at);
  }
  if (figures_) figures_->note(measured);
}

std::optional<TimeLeft::Seconds> TimeLeft::seconds(const DeploymentRecord& record,
                                                   SteadyClock::time_point now) {
  std::lock_guard lock(mu_);
  observe(record, now);
  const auto left = estimate(record, now);
  if (!left) return std::nullopt;
  auto whole = [](double s) { return std::max<int64_t>(1, std::llround(s)); };
  Seconds out{.run = whole(left->run), .step = std::nullopt};
  if (left->step) out.step = std::min(out.run, whole(*left->step));
  return out;
}

void TimeLeft::observe(const DeploymentRecord& r, SteadyClock::time_point now) {
  if (!open_) return;
  if ((reached_ == kDownload || reached_ == kVerify) && r.SpeedBytesPerSecond > 0) {
    downloaded_ = true;
  }
  if (reached_ == kTransfer && r.Stage == kStageTransferring && r.CurrentBytes >= 0) {
    const Sample sample{now, r.CurrentBytes};
    if (!transferFirst_) transferFirst_ = sample;
    transferLast_ = sample;
  }
  if (reached_ == kImage && r.Stage == kStageLoading) imageLoaded_ = true;
}

std::optional<double> TimeLeft::downloadLeft(const DeploymentRecord& r,
                                             SteadyClock::time_point now) {
  std::optional<double> told;
  if (r.ETASeconds > 0) {
    told = static_cast<double>(r.ETASeconds);
  } else if (r.SpeedBytesPerSecond > 0 && r.TotalBytes > r.CurrentBytes) {
    told = static_cast<double>(r.TotalBytes - r.CurrentBytes) /
           static_cast<double>(r.SpeedBytesPerSecond);
  } else if (r.TotalBytes > 0 && r.CurrentBytes >= r.TotalBytes) {
    told = 0.0;  // every byte is there
  }
  if (told) {
    downloadTold_ = Told{now, *told};
    return told;
  }
  // A job that stopped telling its pace (a stall): what it last told, plus the time it has stood
  // since.
  if (downloadTold_) return downloadTold_->seconds + secondsBetween(downloadTold_->at, now);
  if (r.TotalBytes > r.CurrentBytes) return std::nullopt;  // no pace told yet
  return 0.0;  // a job that counts no bytes yet adds nothing
}

std::optional<TimeLeft::Estimate> TimeLeft::estimate(const DeploymentRecord& r,
                                                     SteadyClock::time_point now) {
  // A restart's way is known from the start: memory, then the start-up.
  const int reached = reached_ >= 0 ? reached_ : kind_ == Kind::Restart ? kMemory : -1;
  if (reached < 0) return std::nullopt;
  const double startup = learnedOr(earlier_.StartupSeconds, timings_.expectedStartup);
  const double image =
      downloaded_ ? learnedOr(earlier_.ImageWithArchiveSeconds, timings_.expectedImageWithArchive)
                  : learnedOr(earlier_.ImageSeconds, timings_.expectedImage);
  if (reached >= kStartup)
    return Estimate{.run = restOf(startup, secondsBetween(startupBegan_, now)),
                    .step = std::nullopt};

  // Before a transfer has been measured its bytes go at the speed of an earlier run's transfer,
  // else at the link's expected speed (the download's is that of another link); while it runs,
  // at its own average speed so far weighed against that expectation.
  const double expectedSpeed = static_cast<double>(earlier_.TransferBytesPerSecond > 0
                                                       ? earlier_.TransferBytesPerSecond
                                                       : timings_.expectedTransferBytesPerSecond);
  double left = 0;
  std::optional<double> step;
  if (open_) {
    const double spent = secondsBetween(stepBegan_, now);
    if (reached == kTransfer) {
      const double weight = secondsOf(timings_.expectedSpeedWeight);
      double moved = 0, measured = 0;
      if (transferFirst_) {
        moved = static_cast<double>(transferLast_->bytes - transferFirst_->bytes);
        measured = secondsBetween(transferFirst_->at, transferLast_->at);
      }
      const double speed = (moved + expectedSpeed * weight) / (measured + weight);
      const int64_t rest = r.TotalBytes > r.CurrentBytes ? r.TotalBytes - r.CurrentBytes
                                                         : (transferFirst_ ? 0 : transferBytes_);
      if (speed > 0) {
        step = static_cast<double>(rest) / speed;
        left += *step;
      }
    } else if (reached < kTransfer) {
      const auto own = downloadLeft(r, now);
      if (!own) return std::nullopt;
      left += *own;
    } else if (reached == kImage) {
      left += std::max(static_cast<double>(r.ETASeconds), restOf(image, spent));
    } else if (reached == kCache) {
      left += restOf(learnedOr(earlier_.CacheSeconds, timings_.expectedCache), spent);
    } else if (reached == kMemory && memoryWaits_) {
      left +=
          restOf(learnedOr(earlier_.MemoryReleaseSeconds, timings_.expectedMemoryRelease), spent);
    }
  }
  if (reached < kTransfer && transferBytes_ > 0 && expectedSpeed > 0) {
    left += static_cast<double>(transferBytes_) / expectedSpeed;
  }
  if (reached < kImage) left += image;
  if (reached < kCache) left += earlier_.CacheSeconds;
  if (reached < kStartup) left += startup;
  return Estimate{.run = left, .step = step};
}

}  // namespace dsx
