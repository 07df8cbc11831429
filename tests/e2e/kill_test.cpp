// The service killed (SIGKILL) at random moments of its deployments, then started again on the
// same data: nothing written is lost or duplicated, the deployment the kill cut short goes on to
// its end (success, or the consent to stop the model already running that it may not assume),
// and a new deployment to the same pod succeeds.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdlib>
#include <random>
#include <set>
#include <thread>

#include "dsx/records/records_file.hpp"
#include "e2e/e2e_support.hpp"
#include "e2e/service_process.hpp"

namespace dsx {
namespace {

using namespace std::chrono_literals;

constexpr const char* kPod = "THOR-SIM-0002";
using testing::ServiceProcess;
// What a run that would have to stop the model already running says without the consent.
constexpr std::string_view kAskedToConfirmStop = "请确认停止后再继续";

// The ids in the records file, each once; a file that does not parse fails the test.
std::multiset<std::string> idsInFile(const std::string& path) {
  std::multiset<std::string> ids;
  auto records = decodeRecordsFile(testing::readFile(path));
  EXPECT_TRUE(records) << records.error().text();
  if (records) {
    for (const auto& r : *records)
      ids.insert(r.ID);
  }
  return ids;
}

std::set<std::string> idsListed(ServiceProcess& service) {
  std::set<std::string> ids;
  auto list = service.call("GET", "/api/v1/deployments");
  EXPECT_EQ(list.status, 200) << list.body;
  auto doc = json::parse(list.body);
  if (!doc) return ids;
  const json::Value& records = doc->is_array() ? *doc : (*doc)["records"];
  for (const auto& r : records) {
    bool inserted = ids.insert(r.value("id", "")).second;
    EXPECT_TRUE(inserted) << "listed twice: " << r.value("id", "");
  }
  return ids;
}

unsigned killSeed() {
  if (const char* s = std::getenv("DSX_KILL_SEED")) return static_cast<unsigned>(std::atol(s));
  return 20261215;
}

TEST(Kill, TwentyDeploymentsKilledAtRandomMomentsLoseNothing) {
  const unsigned seed = killSeed();
  RecordProperty("seed (DSX_KILL_SEED)", static_cast<int>(seed));
  SCOPED_TRACE("DSX_KILL_SEED=" + std::to_string(seed));
  std::mt19937 random(seed);

  testing::TempDir data, drive;
  sim::Scenario world = sim::defaultScenario();
  testing::installModel(world.Users[0].Pods[1]);  // nothing to download: the runs are short
  auto simulator = sim::Simulator::start(
      world, {.drive = drive.path(), .speed = 50, .podNetwork = testing::processPodNetwork()});
  ASSERT_TRUE(simulator) << simulator.error().text();
  const std::string recordsFile = data.path() + "/deployments.json";
  const std::string create =
      std::string(R"({"serialNumber":")") + kPod + R"(","stopExisting":true})";

  std::set<std::string> expected;  // every record the service has answered for
  std::string interrupted;         // the record that was running when the service died
  std::string stagesKilled;        // where each kill struck, for the report
  constexpr int kKills = 20;
  for (int round = 0; round <= kKills; ++round) {
    SCOPED_TRACE("round " + std::to_string(round));
    ServiceProcess service(data.path(), (*simulator)->url(), drive.path());
    ASSERT_TRUE(testing::waitForPort(service.port, 20s)) << service.proc.stderrText();
    // The file loaded: the service lists every record exactly once.
    EXPECT_EQ(idsListed(service), expected);

    if (!interrupted.empty()) {
      // The deployment the kill cut short goes on. Its create's consent to stop the model that
      // runs is not kept: before its memory step, it ends asking for it again.
      auto r = service.waitForStatus(interrupted, {"succeeded", "failed", "canceled"});
      const std::string status = r.value("status", "");
      if (status != "succeeded") {
        EXPECT_EQ(status, "failed") << r.dump();
        EXPECT_NE(r.value("error", "").find(kAskedToConfirmStop), std::string::npos) << r.dump();
        if (random() % 2 == 0) {
          auto deleted = service.call("DELETE", "/api/v1/deployments/" + interrupted);
          EXPECT_EQ(deleted.status, 204) << deleted.body;
          EXPECT_EQ(service.call("GET", "/api/v1/deployments/" + interrupted).status, 404);
          expected.erase(interrupted);
        }
      }
    }

    auto created = service.call("POST", "/api/v1/deployments", create);
    ASSERT_EQ(created.status, 202) << created.body;
    interrupted = json::parse(created.body).value_or(json::Value()).value("id", "");
    ASSERT_FALSE(interrupted.empty()) << created.body;
    expected.insert(interrupted);

    // Every fifth run, and the last, goes all the way before the kill.
    if (round % 5 == 4 || round == kKills) {
      auto done = service.waitForStatus(interrupted, {"succeeded", "failed", "canceled"});
      ASSERT_EQ(done.value("status", ""), "succeeded") << done.dump();
      if (round == kKills) {
        RecordProperty("stages at the kills", stagesKilled);
        break;
      }
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(random() % 12000));
    auto before = service.record(interrupted);
    EXPECT_NE(before.value("status", ""), "failed") << before.dump();
    stagesKilled += before.value("stage", "") + " ";
    service.proc.signal(SIGKILL);
    service.proc.waitExit(10s);

    auto inFile = idsInFile(recordsFile);
    EXPECT_EQ(std::set<std::string>(inFile.begin(), inFile.end()), expected);
    EXPECT_EQ(inFile.size(), expected.size()) << "a record is in the file twice";
  }
}

}  // namespace
}  // namespace dsx
