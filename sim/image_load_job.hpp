// ImageLoadJob: one runtime image being loaded into a pod's container engine.
//
// Its course follows simulated time: queued, transferring (the archive copied from the network
// drive to the pod at the scenario's transfer bandwidth), loading (the engine unpacks the
// layers), then succeeded with the image loaded. The world marks the image as present in the
// pod once the job has succeeded.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dsx/hostbridge/wire.hpp"
#include "sim/scenario.hpp"

namespace dsx::sim {

class ImageLoadJob {
 public:
  // keys: the image reference and id the pod knows the image by once loaded.
  ImageLoadJob(std::string id, std::string user, std::string serial, std::string name, int64_t size,
               std::vector<std::string> keys, double start, const ScenarioTimings& timings);

  const std::string& id() const { return id_; }
  const std::string& user() const { return user_; }
  const std::string& serial() const { return serial_; }
  const std::vector<std::string>& keys() const { return keys_; }

  ImageLoadResponse view(double now, double speed) const;
  bool succeeded(double now) const;
  void cancel(double now);

 private:
  double elapsed(double now) const;

  std::string id_;
  std::string user_;
  std::string serial_;
  std::string name_;
  int64_t size_;
  std::vector<std::string> keys_;
  double start_;
  ScenarioTimings timings_;
  double canceledAt_ = -1;
};

// The answer for an image that the pod already holds: loaded and reused, no job.
ImageLoadResponse reusedImage(std::string name, int64_t size);

}  // namespace dsx::sim
