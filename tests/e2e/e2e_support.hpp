// End-to-end fixtures: the service and the host-bridge simulator in one process, talking real
// HTTP on loopback (the rig), and what the tests ask of them.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <thread>

#include "core/atomic_file.hpp"
#include "dsx/catalog/model_artifacts.hpp"
#include "dsx/server.hpp"
#include "sim/simulator.hpp"
#include "support/rig.hpp"
#include "support/test_support.hpp"

namespace dsx::testing {

// The rig (support/rig.hpp) on folders of its own; a part that will not start fails the test.
struct ServiceWithSimulator : Rig {
  TempDir data;
  TempDir drive;

  // Starts the simulator with scenario and the service pointed at it.
  void start(sim::Scenario scenario, Timings timings = {}, double speed = 100) {
    orThrow(Rig::start(std::move(scenario), {.drive = drive.path(), .speed = speed}, data.path(),
                       timings));
  }

  // The service shut down (as on SIGTERM) and started again on the same data.
  void restartService() { orThrow(Rig::restartService()); }

  // Ended before its folders go.
  ~ServiceWithSimulator() { stop(); }

  HttpResult get(const std::string& path, const std::string& user) {
    std::vector<std::string> headers;
    if (!user.empty()) headers.push_back("X-QV-User-ID: " + user);
    return httpRequest("GET", http->url(path), "", headers);
  }

 private:
  static void orThrow(const Status& st) {
    if (!st) throw std::runtime_error(st.error().text());
  }
};

// Makes every write of the records file at path fail: a folder takes the temporary file's name
// (even root cannot write it). A run's write may hold that name for a moment: tried again until
// the folder stands (5 s at most).
inline bool blockRecordsWrites(const std::string& path) {
  const std::string tmp = temporaryFileFor(path);
  for (auto until = SteadyClock::now() + std::chrono::seconds(5); SteadyClock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(1))) {
    std::error_code ec;
    std::filesystem::create_directory(tmp, ec);
    if (std::filesystem::is_directory(tmp, ec)) return true;
  }
  return false;
}

// The JSON body of an answer; a body that does not parse fails the test.
inline json::Value parsed(const HttpResult& r) {
  auto v = json::parse(r.body);
  EXPECT_TRUE(v) << r.body;
  return v.value_or(json::Value());
}

// A copy of every record in the service's store, by id.
inline std::map<std::string, DeploymentRecord> allRecords(Server& s) {
  std::map<std::string, DeploymentRecord> all;
  s.records().edit([&](RecordStore& store) {
    for (const auto& [id, r] : store.records())
      all[id] = *r;
  });
  return all;
}

// Waits short enough for runs that go all the way in a test.
inline Timings quickTimings() {
  using namespace std::chrono_literals;
  Timings t;
  t.jobPoll = 20ms;
  t.healthProbe = 20ms;
  t.stageDwell = 10ms;
  t.memoryReleasePoll = 20ms;
  t.memoryReleaseWait = 5s;
  t.stopLanding = 1s;
  t.reconcilePoll = 100ms;
  t.reconcileWatch = 3s;
  t.figureRefresh = 100ms;
  // A host that stays away is given up on in seconds, not minutes.
  t.retryFirst = 20ms;
  t.retryMost = 200ms;
  t.hostOutage = 2s;
  return t;
}

// This process's own pod network, the 127.A.B.0/24 of processLoopback: a simulator started with
// it places the built-in scenario's pods where no test running in another process has its own
// (the model endpoints of two would otherwise fight over 127.0.0.12:8005).
inline sim::PodNetwork processPodNetwork() {
  return sim::parsePodNetwork(processLoopback(0)).value();
}

// A Thor pod of the simulated world.
inline sim::ScenarioPod thorPod(std::string serial, std::string ip, bool online = true) {
  sim::ScenarioPod pod;
  pod.SerialNumber = std::move(serial);
  pod.Name = "pod " + pod.SerialNumber;
  pod.IP = std::move(ip);
  pod.Online = online;
  return pod;
}

// Puts the model files of the provider of at least minSize bytes into the pod's store.
inline void installModelFiles(sim::ScenarioPod& pod, int64_t minSize,
                              std::string_view provider = "modelscope") {
  auto files = modelArtifacts(provider);
  if (!files) throw std::runtime_error(files.error().text());
  for (const auto& [role, list] : files->Files) {
    for (const auto& f : list)
      if (f.Size >= minSize) pod.Store.Files[role + "/" + f.Name] = {f.Size, f.SHA256};
  }
}

// Puts every model file of the provider into the pod's store.
inline void installModel(sim::ScenarioPod& pod, std::string_view provider = "modelscope") {
  installModelFiles(pod, 0, provider);
}

// Puts the four weight files (19.9 GB) into the pod's store and leaves out the rest (tokenizer,
// index and configurations, 20 MB): a deployment's upload moves real bytes over loopback, which
// for the whole model takes minutes in a sanitized build.
inline void installWeightFiles(sim::ScenarioPod& pod) {
  installModelFiles(pod, int64_t{100} << 20);
}

}  // namespace dsx::testing
