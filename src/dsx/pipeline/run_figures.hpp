// RunFigures: what earlier runs measured of the steps whose length a run cannot tell ahead: the
// speed of the model transfer to a pod, and how long the runtime image (with and without the
// download of its archive), the cache restore, a wait for memory our stopped service was still
// giving back, and the model service's start-up took. A run's
// estimate of its time left (TimeLeft) takes them for the steps it has not reached yet.
//
// Each figure is the last one measured. They are kept in run-figures.json in the data
// directory, so a restarted service still knows them; a missing or unreadable file reads as no
// earlier runs, a figure that is not finite, negative or beyond a day (a speed beyond 100 GB/s,
// or one at which the model's files would take more than a day) is dropped with a log line, whether
// read or measured, and a failed write is logged and forgotten: the figures are estimates, never
// records. Safe to use from any thread; the file is written outside the lock.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <tuple>

#include "core/json.hpp"

namespace dsx {

struct MeasuredFigures {
  int64_t TransferBytesPerSecond = 0;  // 0: never measured
  double ImageSeconds = 0;             // runtime image archive moved to the pod and loaded
  double ImageWithArchiveSeconds = 0;  // ... after its download onto the drive
  double CacheSeconds = 0;
  double MemoryReleaseSeconds = 0;  // the memory step, when it waited for memory to come back
  double StartupSeconds = 0;        // service deploy until the model answers its health check

  static constexpr auto jsonFields() {
    using F = MeasuredFigures;
    return std::make_tuple(json::omitEmpty("transferBytesPerSecond", &F::TransferBytesPerSecond),
                           json::omitEmpty("imageSeconds", &F::ImageSeconds),
                           json::omitEmpty("imageWithArchiveSeconds", &F::ImageWithArchiveSeconds),
                           json::omitEmpty("cacheSeconds", &F::CacheSeconds),
                           json::omitEmpty("memoryReleaseSeconds", &F::MemoryReleaseSeconds),
                           json::omitEmpty("startupSeconds", &F::StartupSeconds));
  }
};

class RunFigures {
 public:
  // The figures kept in dataDir (none when dataDir is empty: nothing is read or written), for a
  // model of modelBytes (a transfer speed at which it would take more than a day is implausible).
  RunFigures(std::string dataDir, int64_t modelBytes);

  MeasuredFigures figures() const;
  // Takes the figures measured is not zero in and writes the file (nothing when all are zero).
  void note(const MeasuredFigures& measured);

 private:
  const std::string path_;
  const int64_t slowest_;  // B/s
  mutable std::mutex mu_;
  MeasuredFigures figures_;
};

}  // namespace dsx
