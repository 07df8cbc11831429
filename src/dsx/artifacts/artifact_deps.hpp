// ArtifactDeps: what the artifact steps need from their surroundings, passed in explicitly so
// that each step runs on its own (in the deployment pipeline, or in a test against the
// host-bridge simulator).
#pragma once

#include <string>
#include <string_view>

#include "core/env.hpp"
#include "core/error.hpp"
#include "dsx/artifacts/host_jobs.hpp"
#include "dsx/artifacts/job_canceller.hpp"
#include "dsx/catalog/model_artifacts.hpp"
#include "dsx/catalog/model_manifest.hpp"
#include "dsx/hostbridge/host_client.hpp"
#include "dsx/hostbridge/wire.hpp"
#include "dsx/metrics/step_timer.hpp"
#include "dsx/settings/network_drive.hpp"
#include "dsx/timings.hpp"

namespace dsx {

struct ArtifactDeps {
  HostBridge& host;
  const Timings& timings;   // jobPoll between polls, jobCancelTimeout for abandoned jobs
  JobCanceller& canceller;  // sends the cancel requests of abandoned jobs
  // Where the network drive is mounted, and the runtime image and cache descriptor overrides.
  EnvLookup env = processEnvironment();
  // The model manifest the steps download, check and transfer; null means the compiled-in one.
  // Tests and benchmarks hand in a small manifest of a few small files.
  const runtimeModelManifest* manifest = nullptr;
  // The timer of the run the steps belong to (download, verify, transfer, image, cache); null
  // when a step runs on its own.
  StepTimer* steps = nullptr;
  // The host work of the run the steps belong to, kept with its record so that the run follows
  // it after a restart of the service (host_job_watch.hpp); null when a step runs on its own.
  HostJobs* jobs = nullptr;

  // This user's download folder on the network drive as the process sees it.
  Result<std::string> driveRoot(std::string_view userID) const {
    return networkDriveRoot(userID, env);
  }

  // The model files of one hub (roles "target" and "draft"), from the effective manifest.
  Result<ModelArtifacts> modelFiles(std::string_view provider) const {
    return manifest ? modelArtifacts(provider, *manifest) : modelArtifacts(provider);
  }
};

// What a step that has put its files in place answers: ready, with root = this user's download
// folder on the network drive (or driveRoot's error), every other field empty.
inline Result<ArtifactStatus> readyDriveStatus(const ArtifactDeps& deps, std::string_view userID) {
  auto root = deps.driveRoot(userID);
  if (!root) return fail(root.error());
  ArtifactStatus status;
  status.Root = std::move(*root);
  status.Ready = true;
  return status;
}

}  // namespace dsx
