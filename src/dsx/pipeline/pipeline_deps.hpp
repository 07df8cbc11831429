// PipelineDeps: what a deployment pipeline needs from its surroundings, given explicitly so
// that a pipeline runs the same in the service and in a test against the host-bridge simulator.
#pragma once

#include <string>

#include "core/context.hpp"
#include "core/token.hpp"
#include "dsx/artifacts/artifact_deps.hpp"
#include "dsx/memory/memory_releases.hpp"
#include "dsx/pipeline/deployment_state.hpp"
#include "dsx/pipeline/run_figures.hpp"

namespace dsx {

struct PipelineDeps {
  DeploymentState& state;  // records and the device cache
  ArtifactDeps artifacts;  // host bridge, timings, abandoned-job canceller, network drive
  Token& artifactToken;    // one deployment at a time prepares artifacts
  std::string dataDir;     // holds the Pi Agent copies (pi-agent/)
  // The memory our own stopped services are still giving back; none known when null.
  MemoryReleases* releases = nullptr;
  // What earlier runs measured, for a run's time left; each run starts from none when null.
  RunFigures* figures = nullptr;
  // Ends when the service shuts down: a run cancelled then goes on after the restart, so it leaves
  // its record under way and its work on the host going (HostJobs::leaving).
  Context stopping;

  HostBridge& host() const { return artifacts.host; }
  const Timings& timings() const { return artifacts.timings; }
};

}  // namespace dsx
