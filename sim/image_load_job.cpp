/*
 * Works out the state of an image load from timestamps alone: no thread or timer runs, and view
 * derives phase, progress and remaining time from the given now. The phases follow one another on
 * one time line, and a cancel freezes the job at its place there. Durations are simulated seconds;
 * speed only turns rates and remaining times into what a client sees.
 */
#include "sim/image_load_job.hpp"

#include <algorithm>
#include <cmath>

namespace dsx::sim {

ImageLoadJob::ImageLoadJob(std::string id, std::string user, std::string serial, std::string name,
                           int64_t size, std::vector<std::string> keys, double start,
                           const ScenarioTimings& timings)
    : id_(std::move(id)),
      user_(std::move(user)),
      serial_(std::move(serial)),
      name_(std::move(name)),
      size_(size),
      keys_(std::move(keys)),
      start_(start),
      timings_(timings) {}

// Started at 100 and cancelled at 130, the job has an elapsed time of 30 at 200 and ever after. A
// now before the start counts as 0.
double ImageLoadJob::elapsed(double now) const {
  double t = now - start_;
  if (canceledAt_ >= 0) t = std::min(t, canceledAt_ - start_);
  return std::max(t, 0.0);
}

// With 2 s queued, 1000 bytes at 100 bytes per second and 5 s of loading, the job succeeds at 17
// s.
bool ImageLoadJob::succeeded(double now) const {
  double total = timings_.QueuedSeconds + double(size_) / double(timings_.TransferBytesPerSecond) +
                 timings_.ImageLoadSeconds;
  return canceledAt_ < 0 && elapsed(now) >= total;
}

// The first cancel counts, and a job that has succeeded stays so.
void ImageLoadJob::cancel(double now) {
  if (canceledAt_ < 0 && !succeeded(now)) canceledAt_ = now;
}

ImageLoadResponse ImageLoadJob::view(double now, double speed) const {
  ImageLoadResponse r{.JobID = id_, .Name = name_, .Size = size_};
  double t = elapsed(now);
  double transfer = double(size_) / double(timings_.TransferBytesPerSecond);
  double loadingFrom = timings_.QueuedSeconds + transfer;
  r.TotalBytes = size_;
  if (succeeded(now)) {
    r.Status = "succeeded";
    r.Phase = "completed";
    r.Loaded = true;
    r.Progress = 100;
    r.CurrentBytes = size_;
    r.Message = "image loaded";
  } else if (t < timings_.QueuedSeconds) {
    r.Status = r.Phase = "queued";
    r.Message = "waiting to copy the image archive";
  } else if (t < loadingFrom) {
    r.Status = "running";
    r.Phase = "transferring";
    double since = t - timings_.QueuedSeconds;
    r.CurrentBytes = std::clamp<int64_t>(
        static_cast<int64_t>(since * double(timings_.TransferBytesPerSecond)), 0, size_);
    // An empty image would otherwise divide by zero.
    r.Progress = size_ > 0 ? r.CurrentBytes * 100 / size_ : 0;
    r.SpeedBytesPerSecond = static_cast<int64_t>(double(timings_.TransferBytesPerSecond) * speed);
    // Covers the loading phase too: 12 simulated seconds left at speed 10 are 1.2, rounded up to
    // 2.
    r.ETASeconds =
        static_cast<int64_t>(std::ceil((loadingFrom - t + timings_.ImageLoadSeconds) / speed));
    r.Message = "copying the image archive to the pod";
  } else {
    r.Status = "running";
    r.Phase = "loading";
    r.CurrentBytes = size_;
    double share =
        timings_.ImageLoadSeconds > 0 ? (t - loadingFrom) / timings_.ImageLoadSeconds : 1;
    // Held at 99, so that 100 appears only with success.
    r.Progress = std::clamp<int64_t>(static_cast<int64_t>(share * 100), 0, 99);
    r.Estimated = true;
    r.ETASeconds =
        static_cast<int64_t>(std::ceil((timings_.ImageLoadSeconds - (t - loadingFrom)) / speed));
    r.Message = "loading image layers";
  }
  // Comes last to override the phase; the bytes and progress reached at the cancel stay.
  if (canceledAt_ >= 0) {
    r.Status = r.Phase = "canceled";
    r.Error = r.Message = "image load canceled";
    r.SpeedBytesPerSecond = 0;
    r.ETASeconds = 0;
  }
  return r;
}

ImageLoadResponse reusedImage(std::string name, int64_t size) {
  return ImageLoadResponse{.Status = "succeeded",
                           .Phase = "completed",
                           .Message = "image already present",
                           .Name = std::move(name),
                           .Size = size,
                           .Loaded = true,
                           .Reused = true,
                           .Progress = 100};
}

}  // namespace dsx::sim
