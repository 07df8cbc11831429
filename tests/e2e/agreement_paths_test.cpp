// Paths where records and pods once came apart, each as it was found, over real HTTP against the
// simulator: a redeploy that ends before it has stopped the earlier model, a fresh restart hidden
// by a pod answer asked before it, a stop trusting an old look, and a pod that is offline.
#include <gtest/gtest.h>

#include "e2e/management_fixture.hpp"

namespace dsx::agreement_paths {
namespace {

using namespace std::chrono_literals;

constexpr const char* kImages = "/model-host/v1/devices/P1/images/*";
constexpr const char* kProcessStatus = "/model-host/v1/devices/P1/process/status";

struct AgreementPathsTest : testing::DeploymentManagementTest {
  // A deployment to P1 that succeeded: our model runs. Its id.
  std::string deployed() {
    auto created = call("POST", "/api/v1/deployments", R"({"serialNumber":"P1"})");
    EXPECT_EQ(created.status, 202) << created.body;
    const std::string id = testing::parsed(created).value("id", "");
    waitForStatus(id, kStatusSucceeded);
    return id;
  }
  std::string podModel() {
    auto services = podServices("P1");
    auto own = services.find(testing::kServiceID);
    return own == services.end() ? "" : own->value("state", "");
  }
  // Whether the pod's model service is no longer running within the reconciler's window.
  bool modelGoneWithin(std::chrono::seconds bound) {
    for (auto until = SteadyClock::now() + bound; SteadyClock::now() < until;
         std::this_thread::sleep_for(50ms)) {
      if (podModel() != "running") return true;
    }
    return false;
  }
};

// A redeploy over a running model stops it only at its memory step. Ended before that (the
// image step held or failing) by a delete, a cancel or the failed step, the pod must not keep
// running a model that no record accounts for.
struct RedeployEndedEarly {
  bool imageFails;     // the image step fails instead of being slow
  const char* action;  // the user's, with the path after /api/v1/deployments/{id}; "" for none
  const char* path;
  std::string_view endsAs;  // the record's status then; "" when it is deleted
};

void endRedeployEarly(AgreementPathsTest& t, const RedeployEndedEarly& c) {
  t.begin(t.world(), 200);
  const std::string id = t.deployed();
  ASSERT_EQ(t.podModel(), "running");
  if (c.imageFails) {
    ASSERT_TRUE(t.simulator->faults().add(
        {.Path = kImages, .Status = 500, .Body = R"({"detail":"no"})", .Times = 1}));
  } else {
    ASSERT_TRUE(t.simulator->faults().add({.Path = kImages, .DelayMs = 1500}));
  }
  auto redeploy =
      t.call("POST", "/api/v1/deployments", R"({"serialNumber":"P1","stopExisting":true})");
  ASSERT_EQ(redeploy.status, 202) << redeploy.body;
  ASSERT_EQ(testing::parsed(redeploy).value("id", ""), id) << "the record is re-queued";
  if (*c.action) {
    t.waitFor(id, [](const DeploymentRecord& r) { return r.Stage == kStageDownloading; });
    auto acted = t.call(c.action, "/api/v1/deployments/" + id + c.path);
    ASSERT_LT(acted.status, 300) << acted.body;
  }
  if (!c.endsAs.empty()) {
    EXPECT_EQ(t.waitForStatus(id, c.endsAs).Status, c.endsAs);
  }
  EXPECT_TRUE(t.modelGoneWithin(10s)) << "no record accounts for the model, yet it runs";
}

TEST_F(AgreementPathsTest, ARedeployDeletedBeforeItsMemoryStepLeavesNoModelRunning) {
  endRedeployEarly(*this, {false, "DELETE", "", ""});
}
TEST_F(AgreementPathsTest, ARedeployCancelledBeforeItsMemoryStepLeavesNoModelRunning) {
  endRedeployEarly(*this, {false, "POST", "/cancel", kStatusCanceled});
}
TEST_F(AgreementPathsTest, ARedeployFailedBeforeItsMemoryStepLeavesNoModelRunning) {
  endRedeployEarly(*this, {true, "", "", kStatusFailed});
}

// A screen polling right after a restart must not see "not_running" from a pod answer asked
// while the restart was still deploying, and a start in that moment changes nothing.
TEST_F(AgreementPathsTest, AnAnswerAskedBeforeARestartEndedDoesNotHideIt) {
  begin(world(), 200);
  const std::string id = deployed();
  ASSERT_EQ(call("POST", "/api/v1/deployments/" + id + "/stop").status, 200);
  ASSERT_EQ(call("POST", "/api/v1/deployments/" + id + "/start").status, 202);
  // The screen polls throughout: its answers of the pod are asked while the service deploys and
  // shared for the next second or two.
  bool ended = false;
  std::vector<std::string> seenAfter;
  for (auto until = SteadyClock::now() + 60s; SteadyClock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    for (const auto& r : testing::parsed(call("GET", "/api/v1/deployments"))) {
      if (r.value("id", "") != id) continue;
      if (r.value("status", "") == "succeeded") {
        ended = true;
        seenAfter.push_back(r.value("serviceState", ""));
      }
    }
    if (ended && seenAfter.size() == 1) {
      auto again = call("POST", "/api/v1/deployments/" + id + "/start");
      EXPECT_EQ(again.status, 200)
          << "a start of the running service changes nothing: " << again.body;
    }
    if (seenAfter.size() >= 20) break;
  }
  ASSERT_TRUE(ended);
  for (const auto& state : seenAfter)
    EXPECT_EQ(state, kServiceRunning);
}

// Nothing asks an offline pod anything: the reconciler waits for it to be listed online.
TEST_F(AgreementPathsTest, TheReconcilerAsksAPodOnlyOnceItIsOnline) {
  sim::Scenario sc = world();
  sc.Users[0].Pods[0].Online = false;
  begin(sc, 200);
  // A record of the pod, as an earlier run of the service left it: the service watches the pod.
  addRecord("rec-offline", "P1", kStatusFailed);
  service->deployments().reconcilePods();
  std::this_thread::sleep_for(1500ms);
  EXPECT_EQ(simulator->requests().count("GET", kProcessStatus), 0u);

  auto online = testing::httpRequest("POST", simulator->url() + "/sim/v1/pods/P1/online");
  ASSERT_EQ(online.status, 200) << online.body;
  bool asked = false;
  for (auto until = SteadyClock::now() + 10s; !asked && SteadyClock::now() < until;
       std::this_thread::sleep_for(50ms)) {
    asked = simulator->requests().count("GET", kProcessStatus) > 0;
  }
  EXPECT_TRUE(asked) << "the pod was not looked at once online";
}

}  // namespace
}  // namespace dsx::agreement_paths
