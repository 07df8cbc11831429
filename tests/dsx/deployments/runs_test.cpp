// The boundary of a background run: a run that throws ends its record with a Chinese reason
// (a deployment "failed", a restart "stopped") and the process goes on.
#include "dsx/deployments/runs.hpp"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <new>

#include "dsx/pipeline/record_outcome.hpp"
#include "dsx/pipeline/run_start_service.hpp"

namespace dsx {
namespace {

// Records in a map; the first copy of a record throws, as an allocation that fails would.
class ThrowingState : public DeploymentState {
 public:
  std::optional<DeploymentRecord> copyRecord(const std::string& id) const override {
    std::lock_guard lock(mu_);
    if (!thrown_) {
      // Set before the throw, so only the first copy fails and later reads of the record succeed.
      // Unwinding releases the lock.
      thrown_ = true;
      throw std::bad_alloc();
    }
    auto it = records_.find(id);
    if (it == records_.end()) return std::nullopt;
    return it->second;
  }
  // The change runs with the mutex held, so it must not call back into this state: std::mutex is
  // not recursive. An unknown id returns false and the change is not called.
  bool updateRecord(const std::string& id, const RecordChange& change) override {
    std::lock_guard lock(mu_);
    auto it = records_.find(id);
    if (it == records_.end()) return false;
    change(it->second);
    return true;
  }
  void withRecordsLocked(const std::function<void(RecordStore&)>&) override {}
  std::optional<Device> cachedDevice(const std::string&, const std::string&) const override {
    return std::nullopt;
  }
  // Takes no lock, so it may only be called before a run starts using the state.
  void put(DeploymentRecord r) { records_[r.ID] = std::move(r); }
  DeploymentRecord get(const std::string& id) {
    std::lock_guard lock(mu_);
    return records_.at(id);
  }

 private:
  mutable std::mutex mu_;
  // Mutable because copyRecord is const, yet has to remember that it has thrown.
  mutable bool thrown_ = false;
  std::map<std::string, DeploymentRecord> records_;
};

TEST(DeploymentRuns, ARunThatThrowsEndsItsRecordAndNotTheProcess) {
  // The restart flag picks the entry point, and each entry point has its own final status and
  // message.
  struct Case {
    bool restart;
    std::string_view status, wantStatus, wantMessage;
  } cases[] = {
      {false, kStatusQueued, kStatusFailed, kMessageDeployFailed},
      {true, kStatusStarting, kStatusStopped, kMessageStartFailed},
  };
  for (const auto& c : cases) {
    Timings timings;
    HostBridge host("http://127.0.0.1:1", timings);
    JobCanceller canceller(timings);
    Token token;
    ThrowingState state;
    DeploymentRecord r;
    r.ID = "r1";
    r.Status = c.status;
    state.put(r);
    TaskGroup tasks;
    // Declared after everything it is given, so it is destroyed first.
    DeploymentRuns runs(tasks, PipelineDeps{.state = state,
                                            .artifacts = ArtifactDeps{host, timings, canceller},
                                            .artifactToken = token,
                                            .dataDir = "/nonexistent"});
    ASSERT_TRUE(c.restart ? runs.restart("r1") : runs.start("r1"));
    // The run works in the background, so its end has to be awaited before the record is read;
    // otherwise the old status could still be there.
    auto end = runs.waitEnded("r1", Context());
    ASSERT_TRUE(end);
    EXPECT_TRUE(end->serviceDeploySent) << "not known after an exception: assumed";
    DeploymentRecord after = state.get("r1");
    EXPECT_EQ(after.Status, c.wantStatus);
    EXPECT_EQ(after.Message, c.wantMessage);
    // The fixed prefix is followed by the exception's own text.
    EXPECT_EQ(after.Error, std::string(kRunInternalError) + std::bad_alloc().what());
  }
}

}  // namespace
}  // namespace dsx
