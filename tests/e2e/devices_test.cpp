// The devices endpoint against the host-bridge simulator.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <mutex>
#include <shared_mutex>
#include <thread>

#include "dsx/deployments/devices.hpp"
#include "e2e/e2e_support.hpp"

namespace dsx {
namespace {

using namespace std::chrono_literals;
using testing::installModel;
using testing::thorPod;

// A body that is not JSON marks the test failed but does not end it: the caller gets a default
// Value and goes on.
json::Value parse(const testing::HttpResult& r) {
  auto v = json::parse(r.body);
  EXPECT_TRUE(v) << r.body;
  return v.value_or(json::Value());
}

// A record of user for pod, put straight into the store.
void addRecord(Server& s, const std::string& id, const std::string& user, const std::string& sn,
               std::string_view status) {
  // Starts from the service's own new-record defaults; the fields set below replace them. No
  // request is made, so a test can place a record in any status directly.
  auto r = std::make_shared<DeploymentRecord>(newDeploymentRecord(s.apiKey()));
  r->ID = id;
  r->UserID = user;
  r->SerialNumber = sn;
  r->Status = std::string(status);
  r->StartedAt = Time::now();
  // An id already in the store has its record replaced.
  s.records().edit([&](RecordStore& store) { store.records()[id] = r; });
}

// The id must be in the store: the copy is dereferenced without a check.
bool accessible(Server& s, const std::string& id) {
  return s.records().copy(id)->Accessible;
}

// Builds a world of two users but does not start it: each test calls start itself, which lets one
// pass its own Timings. The base's destructor stops the rig.
struct DevicesTest : ::testing::Test, testing::ServiceWithSimulator {
  sim::Scenario scenario() {
    sim::Scenario sc;
    sim::ScenarioUser alice{.ID = "alice"};
    alice.Pods.push_back(thorPod("A-READY", "127.0.0.21"));
    // Works on the pod pushed last, so it has to follow A-READY directly; no other pod gets model
    // files.
    installModel(alice.Pods.back());
    alice.Pods.push_back(thorPod("A-EMPTY", "127.0.0.22"));
    alice.Pods.push_back(thorPod("A-OFF", "127.0.0.23", false));
    auto orin = thorPod("A-ORIN", "127.0.0.24");
    // Listing leaves this pod out: alice owns four pods, and the tests expect three.
    orin.Model = "Jetson AGX Orin";
    alice.Pods.push_back(orin);
    sim::ScenarioUser bob{.ID = "bob"};
    bob.Pods.push_back(thorPod("B-1", "127.0.0.31"));
    sc.Users = {alice, bob};
    return sc;
  }
};

TEST_F(DevicesTest, IdentityAndModelReadiness) {
  start(scenario());
  // An empty user makes get send no identity header at all.
  EXPECT_EQ(get("/api/v1/devices", "").status, 401);
  EXPECT_EQ(get("/api/v1/devices", "").body, "{\"error\":\"user identity is required\"}\n");

  // The offline pod is ready only through a record; a failed record counts for nothing.
  addRecord(*service, "stopped-off", "alice", "A-OFF", kStatusStopped);
  addRecord(*service, "failed-empty", "alice", "A-EMPTY", kStatusFailed);

  auto r = get("/api/devices", "alice");
  ASSERT_EQ(r.status, 200) << r.body;
  auto list = parse(r);
  ASSERT_EQ(list.size(), 3u) << "the Orin is not listed";
  std::map<std::string, std::pair<bool, bool>> seen;  // serial -> online, modelReady
  for (const auto& d : list) {
    // Keyed by serial number, so the checks below do not depend on the order of the list.
    seen[d["serialNumber"]] = {d["online"].get<bool>(), d["modelReady"].get<bool>()};
    EXPECT_EQ(d["port"], 8005);
  }
  EXPECT_EQ(seen["A-READY"], std::make_pair(true, true)) << "from the pod's store";
  EXPECT_EQ(seen["A-EMPTY"], std::make_pair(true, false));
  EXPECT_EQ(seen["A-OFF"], std::make_pair(false, true)) << "from the stopped record";

  // Listing brings the stopped record's reachability to the pod's online state.
  EXPECT_FALSE(accessible(*service, "stopped-off"));
  EXPECT_TRUE(service->devices().find("alice", "A-READY").has_value());
  EXPECT_FALSE(service->devices().find("alice", "B-1").has_value()) << "caches are per user";
}

TEST_F(DevicesTest, AccessibleFollowsThePodAndTwoUsersListAtOnce) {
  start(scenario());
  addRecord(*service, "ok", "alice", "A-EMPTY", kStatusSucceeded);
  addRecord(*service, "failed", "alice", "A-READY", kStatusFailed);
  get("/api/v1/devices", "alice");
  // A-EMPTY holds no model files, so this follows from the pod being online, not from its store.
  EXPECT_TRUE(accessible(*service, "ok"));
  EXPECT_FALSE(accessible(*service, "failed")) << "listing leaves failed records alone";

  // Sized before the threads start: each writes its own element, and both are joined before either
  // is read, so no lock is needed.
  std::vector<testing::HttpResult> answers(2);
  std::thread a([&] { answers[0] = get("/api/v1/devices", "alice"); });
  std::thread b([&] { answers[1] = get("/api/v1/devices", "bob"); });
  a.join();
  b.join();
  EXPECT_EQ(parse(answers[0]).size(), 3u);
  // Fatal, because the next line indexes the first element.
  ASSERT_EQ(parse(answers[1]).size(), 1u);
  EXPECT_EQ(parse(answers[1])[0]["serialNumber"], "B-1");
  EXPECT_TRUE(service->devices().find("bob", "B-1").has_value());

  // A user without pods gets an empty list.
  auto none = get("/api/v1/devices", "carol");
  EXPECT_EQ(none.status, 200);
  EXPECT_EQ(none.body, "[]\n");
}

TEST_F(DevicesTest, ListingWritesTheRecordsFileOnlyWhenARecordChanged) {
  start(scenario());
  addRecord(*service, "ok", "alice", "A-EMPTY", kStatusSucceeded);
  // The inode number tells a replaced file from an untouched one; 0 stands for a file that cannot
  // be read by stat.
  auto fileIdentity = [&] {
    struct stat st {};
    return ::stat(service->dataPath().c_str(), &st) == 0 ? st.st_ino : ino_t{0};
  };
  get("/api/v1/devices", "alice");  // the record becomes accessible: written
  auto written = fileIdentity();
  // Without this, a file never written would give 0 both times and the last check would pass for
  // nothing.
  ASSERT_NE(written, ino_t{0});
  get("/api/v1/devices", "alice");
  get("/api/v1/devices", "bob");
  EXPECT_EQ(fileIdentity(), written) << "every write replaces the file; none was due";
}

TEST_F(DevicesTest, HostFailureFallsBackToTheCache) {
  start(scenario());
  // Fills alice's cache; it has to come before the fault, or there would be nothing to fall back
  // to.
  ASSERT_EQ(get("/api/v1/devices", "alice").status, 200);

  simulator->faults().add({.Method = "GET", .Path = "/model-host/v1/devices", .Status = 500});
  auto cached = get("/api/v1/devices", "alice");
  EXPECT_EQ(cached.status, 200);
  EXPECT_EQ(parse(cached).size(), 3u);

  // Bob has not listed yet, so he has no cached devices and the host's failure reaches him as a
  // 502.
  auto uncached = get("/api/v1/devices", "bob");
  EXPECT_EQ(uncached.status, 502);
  EXPECT_EQ(uncached.body, "{\"error\":\"主程序处理请求时出错\"}\n");
}

// User ids without pods, creating and listing, leave nothing behind in the device cache.
TEST_F(DevicesTest, UsersWithoutPodsLeaveNoCacheEntries) {
  start(scenario());
  for (int i = 0; i < 20; ++i) {
    const std::string user = "passer-by-" + std::to_string(i);
    // The pod exists but belongs to alice, so to these users it is not found.
    auto created = testing::httpRequest(
        "POST", http->url("/api/v1/deployments"), R"({"serialNumber":"A-READY"})",
        {"Content-Type: application/json", "X-QV-User-ID: " + user});
    EXPECT_EQ(created.status, 404) << created.body;
    EXPECT_EQ(get("/api/v1/devices", user).body, "[]\n");
  }
  EXPECT_EQ(service->devices().size(), 0u);
  ASSERT_EQ(get("/api/v1/devices", "alice").status, 200);
  // The size counts users, not devices: alice's three listed devices make one entry.
  EXPECT_EQ(service->devices().size(), 1u);
}

TEST_F(DevicesTest, HangingModelStatusIsAbandonedAtTheBound) {
  Timings timings;
  timings.deviceModelStatusBound = 300ms;
  start(scenario(), timings);
  addRecord(*service, "ok", "alice", "A-EMPTY", kStatusSucceeded);
  simulator->faults().add(
      {.Method = "POST", .Path = "/model-host/v1/devices/*/artifacts/status", .Hang = true});
  auto began = std::chrono::steady_clock::now();
  auto r = get("/api/v1/devices", "alice");
  auto took = std::chrono::steady_clock::now() - began;
  ASSERT_EQ(r.status, 200);
  // Far above the 300 ms bound to allow for a slow machine, yet still finite, so a listing that
  // waited on the hung calls would fail.
  EXPECT_LT(took, 5s);
  // A-READY reads false here although its files are installed: its store cannot be asked and it
  // has no record.
  for (const auto& d : parse(r)) {
    // Every online pod falls back to the records: only A-EMPTY has a finished one.
    EXPECT_EQ(d["modelReady"].get<bool>(), d["serialNumber"] == "A-EMPTY") << d.dump();
  }
  // Ends the calls still hanging before the fixture stops the rig.
  simulator->faults().clear();
}

}  // namespace
}  // namespace dsx
