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
#include "dsx/catalog/catalog_fixtures.hpp"
#include "dsx/catalog/model_manifest.hpp"
#include "sim/sim_fixture.hpp"

namespace dsx::artifacts_test {

using namespace std::chrono_literals;

// A model manifest of a few small files: target "t1.bin" (3000 bytes), "t2.bin" (5000),
// "config.json" (700); draft "d1.bin" (4000), "config.json" (300). Their digests are made up:
// the simulator compares them, it does not compute them.
inline runtimeModelManifest smallManifest() {
  auto file = [](std::string path, int64_t size, char digit) {
    return runtimeManifestFile{
        .Path = std::move(path), .Size = size, .SHA256 = std::string(64, digit)};
  };
  auto sources = [] {
    runtimeManifestSource s{
        .Repository = "vela/test", .Revision = std::string(40, 'a'), .Files = {}};
    return std::map<std::string, runtimeManifestSource>{{"modelscope", s}, {"huggingface", s}};
  };
  runtimeModelManifest m;
  m.Models.push_back(
      runtimeManifestModel{.Role = "target",
                           .Name = "Vela test target",
                           .Destination = "/model",
                           .Sources = sources(),
                           .Files = {file("t1.bin", 3000, '1'), file("t2.bin", 5000, '2'),
                                     file("config.json", 700, '3')}});
  m.Models.push_back(
      runtimeManifestModel{.Role = "draft",
                           .Name = "Vela test draft",
                           .Destination = "/draft",
                           .Sources = sources(),
                           .Files = {file("d1.bin", 4000, '4'), file("config.json", 300, '5')}});
  return m;
}

class ArtifactsTest : public sim::SimTest {
 protected:
  // Starts the simulator; timings must be set before.
  void startWorld(sim::Scenario s, double speed) {
    start(std::move(s), speed);
    canceller = std::make_unique<JobCanceller>(timings);
    env["VELA_NETWORK_DRIVE_MOUNT"] = drive.path();
    deps = std::make_unique<ArtifactDeps>(ArtifactDeps{.host = *host,
                                                       .timings = timings,
                                                       .canceller = *canceller,
                                                       .env = testing::fakeEnv(env),
                                                       .manifest = manifest});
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

  // What the steps see; set before startWorld. The drive's mount is added there.
  testing::EnvMap env;
  const runtimeModelManifest* manifest = nullptr;  // the compiled-in one

  std::unique_ptr<JobCanceller> canceller;
  std::unique_ptr<ArtifactDeps> deps;
  std::vector<ArtifactProgress> seen;  // every snapshot, in order
};

}  // namespace dsx::artifacts_test
