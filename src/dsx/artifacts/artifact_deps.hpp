// ArtifactDeps: what the artifact steps need from their surroundings, passed in explicitly so
// that each step runs on its own (in the deployment pipeline, or in a test against the
// host-bridge simulator).
#pragma once

#include <string>
#include <string_view>

#include "core/env.hpp"
#include "core/error.hpp"
#include "dsx/artifacts/job_canceller.hpp"
#include "dsx/hostbridge/host_client.hpp"
#include "dsx/hostbridge/wire.hpp"
#include "dsx/settings/network_drive.hpp"
#include "dsx/timings.hpp"

namespace dsx {

struct ArtifactDeps {
  HostBridge& host;
  const Timings& timings;   // jobPoll between polls, jobCancelTimeout for abandoned jobs
  JobCanceller& canceller;  // sends the cancel requests of abandoned jobs
  EnvLookup env = processEnvironment();  // where the network drive is mounted

  // This user's download folder on the network drive as the process sees it.
  Result<std::string> driveRoot(std::string_view userID) const {
    return networkDriveRoot(userID, env);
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
