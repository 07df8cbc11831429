// The artifact steps against the host-bridge simulator, through the service's own host client:
// a simulator with its network drive, the steps' dependencies, and a sink that keeps every
// snapshot it is handed.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "dsx/artifacts/artifact_deps.hpp"
#include "dsx/artifacts/artifact_preparation.hpp"
#include "dsx/artifacts/artifact_progress.hpp"
#include "dsx/artifacts/job_canceller.hpp"
#include "sim/sim_fixture.hpp"

namespace dsx::artifacts_test {

using namespace std::chrono_literals;

class ArtifactsTest : public sim::SimTest {
 protected:
  // Starts the simulator; timings must be set before.
  void startWorld(sim::Scenario s, double speed) {
    start(std::move(s), speed);
    canceller = std::make_unique<JobCanceller>(timings);
    std::string mount = drive.path();
    deps = std::make_unique<ArtifactDeps>(
        ArtifactDeps{.host = *host,
                     .timings = timings,
                     .canceller = *canceller,
                     .env = [mount](const char* name) -> std::optional<std::string> {
                       if (std::string_view(name) == "VELA_NETWORK_DRIVE_MOUNT") return mount;
                       return std::nullopt;
                     }});
  }
  void TearDown() override {
    if (sim) sim->faults().clear();  // lets hanging cancel requests go
    deps.reset();
    canceller.reset();  // joins them
  }

  ProgressSink sink() {
    return [this](ArtifactProgress p) { seen.push_back(std::move(p)); };
  }
  // The download folder on the simulated drive, and a file in it.
  std::string driveRoot() const { return drive.path() + "/" + std::string(kArtifactStoragePath); }
  std::string drivePath(const std::string& role, const std::string& name) const {
    return driveRoot() + "/" + role + "/" + name;
  }

  // Host calls the simulator received with this method whose path starts with prefix.
  size_t received(const std::string& method, const std::string& prefix) const {
    size_t n = 0;
    for (const auto& r : sim->requests().entries())
      n += r.Method == method && r.Path.starts_with("/model-host/v1" + prefix);
    return n;
  }
  // Waits up to 10 s for the simulator to receive such a call.
  bool eventuallyReceived(const std::string& method, const std::string& prefix) const {
    for (auto until = std::chrono::steady_clock::now() + 10s;
         std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
      if (received(method, prefix) > 0) return true;
    }
    return false;
  }

  std::unique_ptr<JobCanceller> canceller;
  std::unique_ptr<ArtifactDeps> deps;
  std::vector<ArtifactProgress> seen;  // every snapshot, in order
};

}  // namespace dsx::artifacts_test
