// The whole deployment's time left (overallEtaSeconds) over real HTTP against the host-bridge
// simulator: on a first deployment, with nothing measured before, the figure at each quarter of
// the time the deployment took is within a quarter of the time that actually remained; an ended
// record has none, and a restart tells its own.
#include <gtest/gtest.h>

#include <algorithm>
#include <set>
#include <sstream>
#include <thread>

#include "e2e/e2e_support.hpp"

namespace dsx {
namespace overall_time_left {

using namespace std::chrono_literals;

struct Look {
  SteadyClock::time_point at;
  std::string status, stage;
  int64_t left = 0;  // overallEtaSeconds
  int percent = 0;   // overallPercent
};

struct OverallTimeLeftTest : ::testing::Test, testing::ServiceWithSimulator {
  testing::HttpResult call(const std::string& method, const std::string& path,
                           const std::string& body = "") {
    return testing::httpRequest(method, http->url(path), body,
                                {"Content-Type: application/json", "X-QV-User-ID: alice"});
  }
  // Looks at the record every 50 ms while its status is one of `during` (at most two minutes).
  std::vector<Look> follow(const std::string& id, std::set<std::string> during) {
    std::vector<Look> looks;
    for (auto until = SteadyClock::now() + 120s; SteadyClock::now() < until;
         std::this_thread::sleep_for(50ms)) {
      auto r = testing::parsed(call("GET", "/api/v1/deployments/" + id));
      looks.push_back({SteadyClock::now(), r.value("status", ""), r.value("stage", ""),
                       r.value("overallEtaSeconds", int64_t{0}), r.value("overallPercent", 0)});
      if (!during.contains(looks.back().status)) break;
    }
    return looks;
  }
};

std::string told(const std::vector<Look>& looks) {
  std::ostringstream out;
  for (const auto& l : looks) {
    out << std::chrono::duration<double>(l.at - looks.front().at).count() << "s " << l.status << "/"
        << l.stage << " left " << l.left << " done " << l.percent << "%\n";
  }
  return out.str();
}

TEST_F(OverallTimeLeftTest, AFirstDeploymentsTimeLeftHoldsAtEachQuarter) {
  testing::ScopedEnv mount("VELA_NETWORK_DRIVE_MOUNT", drive.path().c_str());
  // Nothing on the drive, no runtime image in the pod. The pod holds the weight files already,
  // so the upload (real bytes over loopback, at the machine's speed, not a pod's) is short.
  auto pod = testing::thorPod("FIRST", testing::processLoopback(221));
  testing::installWeightFiles(pod);
  sim::Scenario sc;
  sc.Users = {{.ID = "alice", .Pods = {pod}}};
  // The simulator runs five times faster than a pod; the service expects what a pod does, as
  // fast: a first deployment of about 25 s.
  constexpr int kSpeed = 5;
  Timings timings = testing::quickTimings();
  timings.expectedImage /= kSpeed;
  timings.expectedImageWithArchive /= kSpeed;
  timings.expectedCache /= kSpeed;
  timings.expectedStartup /= kSpeed;
  start(sc, timings, kSpeed);

  auto created = call("POST", "/api/v1/deployments", R"({"serialNumber":"FIRST"})");
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string id = json::parse(created.body).value()["id"];
  const auto begun = SteadyClock::now();
  auto looks = follow(id, {"queued", "deploying"});
  ASSERT_EQ(looks.back().status, "succeeded") << told(looks);
  EXPECT_EQ(looks.back().left, 0) << "an ended record tells no time left";

  const auto ended = looks.back().at;
  const auto took = ended - begun;
  for (int quarter = 1; quarter <= 3; ++quarter) {
    const auto at = begun + took * quarter / 4;
    auto look = std::find_if(looks.begin(), looks.end(), [&](const Look& l) { return l.at >= at; });
    ASSERT_NE(look, looks.end());
    const double remained = std::chrono::duration<double>(ended - look->at).count();
    EXPECT_NEAR(static_cast<double>(look->left), remained, remained / 4)
        << "quarter " << quarter << " (" << look->stage << ")\n"
        << told(looks);
  }

  // The share done by time is told exactly with the time left, never goes back, and moves within
  // every stretch of two seconds (ten at a pod's pace), the start-up included.
  int last = 0;
  auto lastMove = looks.front().at;
  for (const auto& l : looks) {
    if (l.status != "deploying") continue;
    EXPECT_EQ(l.percent > 0, l.left > 0) << told(looks);
    if (l.percent == 0) continue;
    EXPECT_GE(l.percent, last) << told(looks);
    if (l.percent > last) {
      if (last > 0) {
        EXPECT_LE(l.at - lastMove, std::chrono::seconds(10) / kSpeed) << told(looks);
      }
      lastMove = l.at;
      last = l.percent;
    }
  }
  EXPECT_GT(last, 50) << told(looks);
  EXPECT_EQ(looks.back().percent, 0) << "an ended record tells none";

  // A restart tells its time left too, from the start-up this deployment measured.
  ASSERT_EQ(call("POST", "/api/v1/deployments/" + id + "/stop").status, 200);
  ASSERT_EQ(call("POST", "/api/v1/deployments/" + id + "/start").status, 202);
  auto restart = follow(id, {"starting"});
  ASSERT_EQ(restart.back().status, "succeeded") << told(restart);
  EXPECT_TRUE(std::any_of(restart.begin(), restart.end(), [](const Look& l) {
    return l.status == "starting" && l.left > 0;
  })) << told(restart);
}

// Figures in run-figures.json that no run could have measured (edited by hand, or cut short on
// disk) are dropped when read: the time left is told from the expectations instead, and the file
// the run writes back holds none of them. A transfer speed of 1 B/s would tell the small model
// files the pod lacks as months.
TEST_F(OverallTimeLeftTest, AHandEditedRunFiguresFileIsNotBelieved) {
  testing::ScopedEnv mount("VELA_NETWORK_DRIVE_MOUNT", drive.path().c_str());
  testing::writeFile(data.path() + "/run-figures.json",
                     R"({"startupSeconds":1e15,"cacheSeconds":-1e9,"imageSeconds":1e300,)"
                     R"("transferBytesPerSecond":1})");
  auto pod = testing::thorPod("P1", testing::processLoopback(222));
  testing::installWeightFiles(pod);
  sim::Scenario sc;
  sc.Users = {{.ID = "alice", .Pods = {pod}}};
  start(sc, testing::quickTimings(), 100);

  auto created = call("POST", "/api/v1/deployments", R"({"serialNumber":"P1"})");
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string id = json::parse(created.body).value()["id"];
  auto looks = follow(id, {"queued", "deploying"});
  ASSERT_EQ(looks.back().status, "succeeded") << told(looks);
  const Timings expected;  // what a pod takes, the least a run can be told without figures
  // ... and the model files' download onto the drive as the host tells it (16 GB at 512 MiB/s).
  const int64_t bound = std::chrono::duration_cast<std::chrono::seconds>(
                            expected.expectedImageWithArchive + expected.expectedStartup + 40s)
                            .count();
  for (const auto& l : looks) {
    EXPECT_LE(l.left, bound) << told(looks);
  }
  const std::string written = testing::readFile(data.path() + "/run-figures.json");
  for (const char* implausible : {"1e+15", "1e15", "1e+300", "-1e+09", "-1000000000"}) {
    EXPECT_EQ(written.find(implausible), std::string::npos) << written;
  }
}

}  // namespace overall_time_left
}  // namespace dsx
