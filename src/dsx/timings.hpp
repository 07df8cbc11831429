// Timings: every duration the service waits for, in one place.
//
// The defaults are the service's own; tests shorten them. Users never see this value.
#pragma once

#include <chrono>

namespace dsx {

using namespace std::chrono_literals;

struct Timings {
  using Duration = std::chrono::steady_clock::duration;

  // Total time-outs of the three host-bridge clients.
  Duration queryTimeout = 20s;    // queries, job control, health probe, service-directory delete
  Duration stopTimeout = 120s;    // stopping a process
  Duration transferTimeout = 6h;  // uploads, image load, cache restore, service deploy

  Duration deviceModelStatusBound = 25s;  // all model-status queries of one device listing
  Duration pipelineLimit = 6h;            // one deployment pipeline
  Duration startupLimit = 45min;          // service deploy and health wait
  Duration jobPoll = 1s;                  // polling host jobs and service progress
  Duration jobCancelTimeout = 5s;         // the cancel request of an abandoned host job
  Duration healthProbe = 2s;              // between health probes
  Duration stageDwell = 2500ms;           // minimum time a start-up stage is shown
  Duration memoryReleaseWait = 90s;       // waiting for stopped services to free memory
};

}  // namespace dsx
