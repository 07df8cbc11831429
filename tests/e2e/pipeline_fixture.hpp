// A deployment run against the host-bridge simulator, in process: the service's own state and
// host client, with a task owner, the runs and a small model manifest of the test's own, and every
// record state that a run's updates left.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "dsx/artifacts/artifacts_fixture.hpp"
#include "dsx/deployments/runs.hpp"
#include "e2e/e2e_support.hpp"

namespace dsx::testing {

using namespace std::chrono_literals;

// What a test saw of one record while it ran: every distinct state, in order.
struct Watch {
  std::vector<DeploymentRecord> states;

  const DeploymentRecord& last() const { return states.back(); }
  bool sawStage(std::string_view stage) const {
    for (const auto& r : states)
      if (r.Stage == stage) return true;
    return false;
  }
  // Progress never goes down and the stage never moves back.
  void expectMonotonic() const {
    for (size_t i = 1; i < states.size(); ++i) {
      const auto &a = states[i - 1], &b = states[i];
      EXPECT_GE(b.Progress, a.Progress) << a.Stage << " -> " << b.Stage;
      if (deploymentStageRank(b.Stage) != 0) {
        EXPECT_GE(deploymentStageRank(b.Stage), deploymentStageRank(a.Stage))
            << a.Stage << " -> " << b.Stage;
      }
    }
  }
};

// The service's state, with every record state that an update left kept in order: nothing a
// run writes can slip between two polls.
class RecordingState : public DeploymentState {
 public:
  explicit RecordingState(DeploymentState& inner) : inner_(inner) {}
  std::optional<DeploymentRecord> copyRecord(const std::string& id) const override {
    return inner_.copyRecord(id);
  }
  bool updateRecord(const std::string& id, const RecordChange& change) override {
    bool applied = inner_.updateRecord(id, change);
    if (applied) {
      // The store's rules ran after change; read back what it kept.
      auto kept = inner_.copyRecord(id);
      std::lock_guard lock(mu_);
      if (kept) states_[id].push_back(*kept);
    }
    return applied;
  }
  void withRecordsLocked(const std::function<void(RecordStore&)>& edit) override {
    inner_.withRecordsLocked(edit);
  }
  std::optional<Device> cachedDevice(const std::string& userID,
                                     const std::string& serialNumber) const override {
    return inner_.cachedDevice(userID, serialNumber);
  }
  std::vector<DeploymentRecord> states(const std::string& id) const {
    std::lock_guard lock(mu_);
    auto it = states_.find(id);
    return it == states_.end() ? std::vector<DeploymentRecord>{} : it->second;
  }

 private:
  DeploymentState& inner_;
  mutable std::mutex mu_;
  std::map<std::string, std::vector<DeploymentRecord>> states_;
};

struct PipelineTest : ::testing::Test, testing::ServiceWithSimulator {
  static constexpr const char* kUser = "demo";

  static Timings quick() { return testing::quickTimings(); }

  sim::Scenario world(int pods = 1) {
    static std::atomic<int> net{1};
    int n = net++;
    sim::Scenario sc;
    sim::ScenarioUser user{.ID = kUser};
    for (int i = 1; i <= pods; ++i) {
      user.Pods.push_back(
          thorPod("P" + std::to_string(i), testing::processLoopback(8 * (n % 30) + i)));
    }
    sc.Users = {user};
    return sc;
  }

  void begin(sim::Scenario sc, Timings t = quick(), double speed = 200) {
    timings = t;
    start(std::move(sc), timings, speed);
    canceller = std::make_unique<JobCanceller>(timings);
    std::string mount = drive.path();
    tasks = std::make_unique<TaskGroup>();
    recording = std::make_unique<RecordingState>(service->state());
    deployments =
        std::make_unique<DeploymentRuns>(*tasks, PipelineDeps{.state = *recording,
                                                              .artifacts = smallArtifacts(mount),
                                                              .artifactToken = token,
                                                              .dataDir = data.path()});
    ASSERT_EQ(get("/api/v1/devices", kUser).status, 200);  // fills the device cache
  }

  ArtifactDeps smallArtifacts(const std::string& mount);

  void TearDown() override {
    if (simulator) simulator->faults().clear();
    if (tasks) {
      tasks->cancelAll();
      tasks->wait();
    }
    deployments.reset();
    tasks.reset();
    canceller.reset();
  }

  // A queued record for pod, as the create endpoint leaves it.
  std::string queue(const std::string& serial, bool stopExisting = false, int concurrency = 1,
                    int contextLength = 65536) {
    static std::atomic<int> next{1};
    std::string id = "dep-" + serial + "-" + std::to_string(next++);
    auto r = std::make_shared<DeploymentRecord>(newDeploymentRecord(service->apiKey()));
    r->ID = id;
    r->UserID = kUser;
    r->SerialNumber = serial;
    r->Mode = "custom";
    r->Concurrency = concurrency;
    r->MaxNumSeqs = concurrency;
    r->ContextLength = contextLength;
    r->ModelProvider = "modelscope";
    r->Status = std::string(kStatusQueued);
    r->Stage = std::string(kStageQueued);
    r->Message = std::string(kMessageQueued);
    r->StartedAt = Time::now();
    r->StopExisting = stopExisting;
    service->records().edit([&](RecordStore& store) { store.records()[id] = r; });
    return id;
  }

  DeploymentRecord record(const std::string& id) { return *service->records().copy(id); }

  // Waits until the run of id has ended, or stopAt holds for the record (60 s at most), and
  // answers every state its updates left, then the record as it stands.
  Watch follow(const std::string& id,
               const std::function<bool(const DeploymentRecord&)>& stopAt = nullptr) {
    for (auto until = SteadyClock::now() + 60s;; std::this_thread::sleep_for(2ms)) {
      if (SteadyClock::now() > until) {
        ADD_FAILURE() << "the run of " << id << " did not end";
        break;
      }
      if (stopAt && stopAt(record(id))) break;
      if (!stopAt && !deployments->running(id)) break;
    }
    Watch w{recording->states(id)};
    w.states.push_back(record(id));
    return w;
  }

  size_t received(const std::string& method, const std::string& pathPart) const {
    size_t n = 0;
    for (const auto& r : simulator->requests().entries())
      n += r.Method == method && r.Path.find(pathPart) != std::string::npos;
    return n;
  }

  Timings timings;
  // Further variables the artifact steps see (a runtime cache release, say); set before begin.
  std::map<std::string, std::string> artifactEnv;
  const runtimeModelManifest manifest = artifacts_test::smallManifest();
  Token token;
  std::unique_ptr<JobCanceller> canceller;
  std::unique_ptr<TaskGroup> tasks;
  std::unique_ptr<RecordingState> recording;
  std::unique_ptr<DeploymentRuns> deployments;
};

inline ArtifactDeps PipelineTest::smallArtifacts(const std::string& mount) {
  return ArtifactDeps{
      .host = service->host(),
      .timings = timings,
      .canceller = *canceller,
      .env = [mount, extra = artifactEnv](const char* name) -> std::optional<std::string> {
        if (std::string_view(name) == "VELA_NETWORK_DRIVE_MOUNT") return mount;
        if (auto it = extra.find(name); it != extra.end()) return it->second;
        return std::nullopt;
      },
      .manifest = &manifest};
}

}  // namespace dsx::testing
