// DownloadJob: one network-drive download job (the host's artifact preparation).
//
// The job's course is a function of simulated time: queued, checking, downloading the files
// that are not yet on the drive one after the other at the scenario's bandwidth, verifying,
// then succeeded. Files already on the drive with their declared size count as done from the
// start; when every file is there, the job has succeeded the moment it is created. advance()
// makes the drive follow the job: each file grows (sparsely) as its bytes arrive.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "dsx/hostbridge/wire.hpp"
#include "sim/scenario.hpp"

namespace dsx::sim {

struct DownloadFile {
  std::string Role;
  std::string Name;
  std::string Path;  // on this machine
  int64_t Size = 0;
  bool Present = false;  // on the drive with its declared size when the job began
  int64_t Written = -1;  // length last given to the file
};

class DownloadJob {
 public:
  DownloadJob(std::string id, std::string user, std::string root, std::vector<DownloadFile> files,
              double start, const ScenarioTimings& timings);

  const std::string& id() const { return id_; }
  const std::string& user() const { return user_; }

  // The job as the host answers it at simulated time now. Speed and time left are given in
  // wall-clock terms (what an observer measures), hence the clock's speed factor.
  ArtifactPrepareResponse view(double now, double speed) const;
  // Writes what has arrived by now to the drive; a failed write fails the job.
  void advance(double now);
  // Stops a running job; an ended job stays as it is.
  void cancel(double now);

 private:
  enum class Stage { Queued, Checking, Downloading, Verifying, Succeeded };
  double elapsed(double now) const;
  Stage stageAt(double t) const;
  // Bytes of the missing files that have arrived after t seconds.
  int64_t arrivedAt(double t) const;
  bool ended(double now) const;

  std::string id_;
  std::string user_;
  std::string root_;
  std::vector<DownloadFile> files_;
  double start_;
  ScenarioTimings timings_;
  int64_t totalBytes_ = 0;
  int64_t missingBytes_ = 0;
  double canceledAt_ = -1;  // simulated time of the cancel, or -1
  std::string failure_;
  double failedAt_ = -1;
};

}  // namespace dsx::sim
