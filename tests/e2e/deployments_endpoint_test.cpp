// The deployments endpoint over real HTTP against the host-bridge simulator: refusals, the
// memory confirmations, re-queueing, the list and its live figures.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "dsx/records/records_file.hpp"
#include "e2e/e2e_support.hpp"

namespace dsx {
namespace {

using namespace std::chrono_literals;
using testing::GiB;
using testing::thorPod;

// Starts the service against a simulated host bridge and checks what it answers to deployment
// requests and which records it then holds. A test shapes world() if it needs to and hands it to
// start; from then on post, addRecord and received can be used, since they reach through http,
// service and simulator. Requests go in over HTTP as the user named in a header, while addRecord
// bypasses the endpoint to set up earlier deployments. Results are read from the answers, from the
// record store, or from the simulator's request log, which shows what the pods were asked.
struct DeploymentsEndpointTest : ::testing::Test, testing::ServiceWithSimulator {
  static sim::Scenario world() {
    static std::atomic<int> net{1};
    // Each call takes its own block of eight loopback hosts, so scenarios built one after another
    // do not share addresses. The first call gives base 8 and hosts 9 to 14, the second base 16.
    // The counter wraps after 30 calls, which keeps the highest host at 29 * 8 + 6 = 238. A
    // seventh and eighth pod still fit in a block; more would run into the next one.
    const int base = 8 * (net++ % 30);
    auto ip = [base](int host) { return testing::processLoopback(base + host); };
    sim::ScenarioUser alice{.ID = "alice"};
    alice.Pods.push_back(thorPod("FREE", ip(1)));
    auto own = thorPod("OWN", ip(2));
    // OWN runs this package's own service, the case that needs stopExisting. BLOCKED below has 30
    // of its 96 GiB held by another package's model, the case that needs stopProtected together
    // with that package's id.
    own.Services["kestrelrun-vela38-uncensored"] = {.MemoryUsage = 80 * GiB};
    alice.Pods.push_back(own);
    auto blocked = thorPod("BLOCKED", ip(3));
    blocked.MemoryTotalBytes = 96 * GiB;
    blocked.Ollama.push_back({.PkgID = "com.other.llm",
                              .Name = "qwen",
                              .Model = "qwen:32b",
                              .MemoryUsage = uint64_t(30) * GiB});
    alice.Pods.push_back(blocked);
    auto tight = thorPod("TIGHT", ip(4));
    // Too small for the model even with nothing running, so there is no service whose stop could
    // be offered. Tests reach the pods by index as well: 0 FREE, 1 OWN, 2 BLOCKED, 3 TIGHT, 4 OFF.
    // Keep this order when adding one.
    tight.MemoryTotalBytes = 40 * GiB;
    alice.Pods.push_back(tight);
    alice.Pods.push_back(thorPod("OFF", ip(5), false));
    sim::ScenarioUser bob{.ID = "bob"};
    bob.Pods.push_back(thorPod("BOB", ip(6)));
    sim::Scenario sc;
    sc.Users = {alice, bob};
    return sc;
  }

  testing::HttpResult post(const std::string& body, const std::string& user = "alice",
                           const std::string& path = "/api/v1/deployments") {
    std::vector<std::string> headers{"Content-Type: application/json"};
    // An empty user leaves the header out altogether, which is how the 401 case is made.
    if (!user.empty()) headers.push_back("X-QV-User-ID: " + user);
    return testing::httpRequest("POST", http->url(path), body, headers);
  }

  // A record put straight into the store.
  void addRecord(const std::string& id, const std::string& user, const std::string& serial,
                 std::string_view status, Time startedAt = Time::now()) {
    // Starts from the service's own defaults, so a test sets just the fields it is about. The
    // status doubles as the stage, and the finish time equals the start time even for a status
    // that has not ended.
    auto r = std::make_shared<DeploymentRecord>(newDeploymentRecord(service->apiKey()));
    r->ID = id;
    r->UserID = user;
    r->SerialNumber = serial;
    r->Status = std::string(status);
    r->Stage = std::string(status);
    r->StartedAt = startedAt;
    r->FinishedAt = startedAt;
    // Assigning by id replaces a record already stored under that id.
    service->records().edit([&](RecordStore& store) { store.records()[id] = r; });
  }

  size_t received(const std::string& method, const std::string& pathPart) const {
    size_t n = 0;
    for (const auto& r : simulator->requests().entries())
      n += r.Method == method && r.Path.find(pathPart) != std::string::npos;
    return n;
  }
};

// Polls the list until every record named has ended; the list as it then stands, by id.
std::map<std::string, json::Value> pollUntilEnded(DeploymentsEndpointTest& t,
                                                  const std::vector<std::string>& ids) {
  // Asks as alice, so an id of another user's record would never be found and the wait would run
  // its full 120 s. On a timeout the failure is recorded without stopping the test, and the last
  // list read is returned.
  std::map<std::string, json::Value> byID;
  for (auto until = SteadyClock::now() + 120s; SteadyClock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    // Emptied on every round, so a record that has left the list is not judged by an earlier
    // answer.
    byID.clear();
    for (const auto& r : parsed(t.get("/api/v1/deployments", "alice")))
      byID[r["id"]] = r;
    bool ended = true;
    for (const auto& id : ids) {
      // An id not listed yet gets an empty status and counts as still running. So does "stopped",
      // which is not among the three end states.
      std::string status = byID.contains(id) ? byID[id]["status"].get<std::string>() : "";
      ended = ended && (status == "succeeded" || status == "failed" || status == "canceled");
    }
    if (ended) return byID;
  }
  ADD_FAILURE() << "the deployments did not end";
  return byID;
}

TEST_F(DeploymentsEndpointTest, CreatedDeploymentsRunToSuccessOnOneAndTwoPods) {
  testing::ScopedEnv mount("VELA_NETWORK_DRIVE_MOUNT", drive.path().c_str());
  sim::Scenario sc = world();
  for (auto& pod : sc.Users[0].Pods)
    testing::installModel(pod);  // no 20 GB transfer here
  start(sc, testing::quickTimings(), 500);

  // The run's first look at the pod takes a second, so the pod is surely busy meanwhile.
  simulator->faults().add({.Method = "POST",
                           .Path = "/model-host/v1/devices/FREE/artifacts/status",
                           .DelayMs = 1000,
                           .Times = 1});
  auto one = post(R"({"serialNumber":"FREE"})");
  ASSERT_EQ(one.status, 202) << one.body;
  std::string id = parsed(one)["id"];
  // Sent while the one-second delay holds the first run at its status question. The delay applies
  // once, so later runs are not slowed by it.
  auto busy = post(R"({"serialNumber":"FREE"})");
  EXPECT_EQ(busy.status, 409) << busy.body;
  EXPECT_EQ(parsed(busy)["deploymentId"], id);
  auto done = pollUntilEnded(*this, {id})[id];
  EXPECT_EQ(done["status"], "succeeded") << done;
  // The address is looked up in the service's device list, because world() picks different
  // loopback hosts on each call.
  EXPECT_EQ(done["apiUrl"], "http://" + service->devices().find("alice", "FREE")->IP + ":8005/v1");

  // One set of consents covers both pods: stopExisting answers for OWN's service, stopProtected
  // with the id answers for BLOCKED's. Leaving either out would get the whole request refused with
  // 409.
  auto two = post(
      R"({"serialNumbers":["BLOCKED","OWN"],"stopExisting":true,"stopProtected":true,"protectedProcessIds":["com.other.llm"]})");
  ASSERT_EQ(two.status, 202) << two.body;
  auto records = parsed(two)["records"];
  // Must be an ASSERT, since both entries are indexed right after it.
  ASSERT_EQ(records.size(), 2u);
  auto ended = pollUntilEnded(*this, {records[0]["id"], records[1]["id"]});
  for (const auto& r : records) {
    EXPECT_EQ(ended[r["id"]]["status"], "succeeded") << ended[r["id"]];
  }
  // The other model service the user agreed to stop is gone from its pod.
  auto state = testing::httpRequest("GET", simulator->url() + "/sim/v1/state");
  // A plain text search of the whole state is enough, as world() gives this id to BLOCKED alone.
  EXPECT_EQ(state.body.find("com.other.llm"), std::string::npos);
}

// Sends one faulty request after another to the same service, then checks that none left a record.
// Several rows pair FREE, which would be accepted alone, with something bad: an offline second pod
// refuses the whole request, " FREE " counts as a repeat of "FREE" once trimmed, and a list naming
// NOPE is used although serialNumber says FREE.
TEST_F(DeploymentsEndpointTest, RefusalsBeforeAnythingIsQueued) {
  start(world());
  struct Case {
    std::string name, body;
    long status;
    std::string error;  // exact, or empty to skip
  } cases[] = {
      {"unknown key", R"({"serialNumber":"FREE","colour":"red"})", 400, ""},
      {"not json", "{", 400, ""},
      {"bad settings", R"({"serialNumber":"FREE","contextLength":1000})", 400, ""},
      {"no pod", R"({"contextLength":65536})", 400, "serialNumber or serialNumbers is required"},
      {"blank entry", R"({"serialNumbers":["FREE"," "]})", 400,
       "serialNumbers cannot contain an empty value"},
      {"duplicate", R"({"serialNumbers":["FREE"," FREE "]})", 400,
       R"(serial number "FREE" is duplicated)"},
      {"list wins", R"({"serialNumber":"FREE","serialNumbers":["NOPE"]})", 404,
       "算力舱 NOPE 未绑定或不受支持"},
      {"another user's pod", R"({"serialNumber":"BOB"})", 404, "算力舱 BOB 未绑定或不受支持"},
      {"second pod offline", R"({"serialNumbers":["FREE","OFF"]})", 409, "算力舱 pod OFF 当前离线"},
      {"bad consent id", R"({"serialNumber":"FREE","protectedProcessIds":["a/b"]})", 400,
       R"(invalid protected process ID "a/b")"},
      {"short with nothing to stop", R"({"serialNumber":"TIGHT"})", 409, ""},
  };
  for (const auto& c : cases) {
    auto r = post(c.body);
    EXPECT_EQ(r.status, c.status) << c.name << ": " << r.body;
    if (!c.error.empty()) {
      EXPECT_EQ(parsed(r)["error"], c.error) << c.name;
    }
  }
  auto tight = parsed(post(R"({"serialNumber":"TIGHT"})"));
  EXPECT_EQ(tight["insufficientMemory"], true);
  EXPECT_TRUE(tight["error"].get<std::string>().starts_with("pod TIGHT：")) << tight;
  // Counting the keys proves that no confirmation or blocked flag is present: the user is offered
  // nothing to agree to, because stopping services would not make room.
  EXPECT_EQ(tight.size(), 4u) << "insufficientMemory, error, reasons, serialNumbers: " << tight;

  EXPECT_EQ(post(R"({"serialNumber":"FREE"})", "").status, 401);
  // Calls httpRequest directly because post can send no other method. It also uses the path
  // without the version, so that route is covered too.
  auto put =
      testing::httpRequest("PUT", http->url("/api/deployments"), "{}", {"X-QV-User-ID: alice"});
  EXPECT_EQ(put.status, 405);
  EXPECT_EQ(put.body, "");
  // Checked after all the refusals, so a request that queued its first pod before failing on the
  // second would show up here.
  EXPECT_TRUE(testing::allRecords(*service).empty());
}

TEST_F(DeploymentsEndpointTest, ConfirmationsAreAskedForThenAccepted) {
  start(world());
  // This package's own older service: asked to confirm the stop, then accepted.
  auto own = post(R"({"serialNumber":"OWN"})");
  EXPECT_EQ(own.status, 409);
  auto ownBody = parsed(own);
  EXPECT_EQ(ownBody["requiresConfirmation"], true);
  EXPECT_EQ(ownBody["requiresStop"], true);
  EXPECT_FALSE(ownBody.contains("blocked"));
  // The same request with the consent added is queued. Its run may go on in the background, which
  // does not disturb the rest because the following requests name a different pod.
  EXPECT_EQ(post(R"({"serialNumber":"OWN","stopExisting":true})").status, 202);

  // Another model service in the way: blocked, naming it; one id short is still blocked.
  auto blocked = parsed(post(R"({"serialNumber":"BLOCKED"})"));
  EXPECT_EQ(blocked["blocked"], true);
  EXPECT_EQ(blocked["error"], "算力舱内存不足；请确认停止其他模型服务后再继续部署。");
  // These are the ids a client has to send back as protectedProcessIds, as the accepted request
  // below does.
  ASSERT_EQ(blocked["protectedProcessIds"], json::Value::array({"com.other.llm"})) << blocked;
  std::string previous;
  // The parsed object keeps the order of the answer's text, so this loop checks the order as sent.
  // The empty starting value sorts before any real key, and the strict comparison would also catch
  // a repeated one.
  for (const auto& [key, value] : blocked.items()) {
    EXPECT_LT(previous, key) << "keys in ascending order";
    previous = key;
  }
  // Agreeing to stop "x" does not cover com.other.llm, so stopProtected alone is not taken as a
  // general consent.
  EXPECT_EQ(
      post(R"({"serialNumber":"BLOCKED","stopProtected":true,"protectedProcessIds":["x"]})").status,
      409);
  auto accepted = post(
      R"({"serialNumber":"BLOCKED","stopProtected":true,"protectedProcessIds":["com.other.llm"]})");
  ASSERT_EQ(accepted.status, 202) << accepted.body;
  auto record = parsed(accepted);
  EXPECT_EQ(record["status"], "queued");
  EXPECT_EQ(record["serialNumber"], "BLOCKED");
  EXPECT_GT(record["estimatedMemoryBytes"].get<int64_t>(), 0);
}

TEST_F(DeploymentsEndpointTest, RedeployTakesOverTheLastSuccessButNotAFailure) {
  start(world());
  addRecord("old-ok", "alice", "FREE", kStatusSucceeded, Time::now().addSeconds(-100));
  // Fills in what a redeploy has to treat differently: a padded name that is kept but trimmed, an
  // address that must go, and three log lines that must give way to a single new one.
  service->records().edit([](RecordStore& store) {
    auto& r = *store.records().at("old-ok");
    r.DeviceName = "  Kitchen pod ";
    r.APIURL = "http://x:8005/v1";
    for (int i = 0; i < 3; ++i)
      appendDeploymentLogText(r, "earlier " + std::to_string(i));
  });
  addRecord("old-failed", "alice", "OWN", kStatusFailed);

  auto again = post(R"({"serialNumber":"FREE","contextLength":131072})");
  ASSERT_EQ(again.status, 202) << again.body;
  auto r = parsed(again);
  // The finished record is reused under its old id instead of a second one being added for the
  // same pod.
  EXPECT_EQ(r["id"], "old-ok");
  EXPECT_EQ(r["status"], "queued");
  EXPECT_EQ(r["deviceName"], "Kitchen pod");
  EXPECT_EQ(r["contextLength"], 131072);
  // Accepts a missing key as well as an empty one.
  EXPECT_EQ(r.value("apiUrl", ""), "") << "the old address is gone";
  ASSERT_EQ(r["logs"].size(), 1u);
  EXPECT_EQ(r["logs"][0]["message"], "等待部署");

  // While that one is queued or running, the pod is busy.
  auto busy = post(R"({"serialNumber":"FREE"})");
  // The first run may already have ended by now, and then the pod is no longer busy. The answer is
  // therefore checked only if it is the refusal, which keeps the test independent of timing.
  if (busy.status == 409) {
    EXPECT_EQ(parsed(busy)["deploymentId"], "old-ok");
    EXPECT_EQ(parsed(busy)["error"], "该算力舱已有部署任务正在进行，请等待完成后再调整参数");
  }

  // Two pods: {"records": [...]} in request order; the failed record stays as it was.
  std::filesystem::remove_all(drive.path());  // nothing else matters here
  auto two = post(
      R"({"serialNumbers":["BLOCKED","OWN"],"stopExisting":true,"stopProtected":true,"protectedProcessIds":["com.other.llm"]})");
  ASSERT_EQ(two.status, 202) << two.body;
  auto records = parsed(two)["records"];
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0]["serialNumber"], "BLOCKED");
  EXPECT_EQ(records[1]["serialNumber"], "OWN");
  EXPECT_NE(records[1]["id"], "old-failed") << "a failed record is never taken over";
  EXPECT_EQ(service->records().copy("old-failed")->Status, kStatusFailed);
}

TEST_F(DeploymentsEndpointTest, AFailedWriteAnswers500AndChangesNothing) {
  start(world());
  addRecord("old-ok", "alice", "FREE", kStatusSucceeded);
  // Has to come before the writes are blocked: the file must already hold old-ok, so that the
  // comparison below has real content to protect.
  ASSERT_TRUE(service->records().flush());
  auto fileBefore = [&] {
    std::ifstream in(service->dataPath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }();
  ASSERT_TRUE(testing::blockRecordsWrites(service->dataPath()));

  // The request would do two things, take over old-ok for FREE and add a new record for OWN. Both
  // have to be undone when the write fails, so the store must end with one record, still
  // succeeded.
  auto r = post(R"({"serialNumbers":["FREE","OWN"],"stopExisting":true})");
  EXPECT_EQ(r.status, 500) << r.body;
  std::ifstream in(service->dataPath());
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), fileBefore);
  auto all = testing::allRecords(*service);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all.at("old-ok").Status, kStatusSucceeded);
}

// Seeds seven records over four of alice's pods and one of bob's, reads the list once, then checks
// order, figures and the questions the pods were asked. A second list request before those counts
// could raise them.
TEST_F(DeploymentsEndpointTest, TheListIsTheCallersNewestFirstWithLiveFigures) {
  sim::Scenario sc = world();
  auto& pods = sc.Users[0].Pods;
  // Device used memory 30 GiB on each: the service's share decides what a record shows.
  pods[0].SystemMemoryBytes = 10 * GiB;
  // FREE uses 10 + 20 = 30 GiB, of which the service holds 20, and its records show those 20. OWN
  // uses 20 + 10 = 30 GiB with just 10 in the service, and there the device's whole 30 is shown
  // instead.
  pods[0].Services["kestrelrun-vela38-uncensored"] = {.MemoryUsage = 20 * GiB};
  pods[1].SystemMemoryBytes = 20 * GiB;
  // Replaces the 80 GiB service that world() put on OWN.
  pods[1].Services["kestrelrun-vela38-uncensored"] = {.MemoryUsage = 10 * GiB};
  pods[3].SystemMemoryBytes = 30 * GiB;
  start(sc);
  // One shared time makes the gaps exact. The records are not added in the expected order, so the
  // list has to sort by start time: tight at 0, own at -5, free-3 at -10, down to stopped at -40
  // seconds.
  auto t = Time::now();
  addRecord("free-1", "alice", "FREE", kStatusSucceeded, t.addSeconds(-30));
  addRecord("free-2", "alice", "FREE", kStatusFailed, t.addSeconds(-20));
  addRecord("free-3", "alice", "FREE", kStatusSucceeded, t.addSeconds(-10));
  addRecord("own", "alice", "OWN", kStatusSucceeded, t.addSeconds(-5));
  addRecord("tight", "alice", "TIGHT", kStatusSucceeded, t);
  addRecord("stopped", "alice", "BLOCKED", kStatusStopped, t.addSeconds(-40));
  addRecord("bobs", "bob", "BOB", kStatusSucceeded, t);
  // With the name and version emptied in the store, the values expected in the answer have to be
  // filled in while the list is built. The last check makes sure they were not written back.
  service->records().edit([](RecordStore& store) {
    auto& r = *store.records().at("own");
    r.ModelName.clear();
    r.ModelVersion.clear();
  });

  auto list = parsed(get("/api/v1/deployments", "alice"));
  // Seven records are stored and six listed, since bob's is left out.
  ASSERT_EQ(list.size(), 6u) << list;
  std::vector<std::string> order;
  std::map<std::string, json::Value> byID;
  for (const auto& r : list) {
    order.push_back(r["id"]);
    byID[r["id"]] = r;
  }
  EXPECT_EQ(order,
            (std::vector<std::string>{"tight", "own", "free-3", "free-2", "free-1", "stopped"}));
  EXPECT_EQ(byID["free-3"]["memoryUsageBytes"], 20 * GiB) << "20 of 30";
  EXPECT_EQ(byID["own"]["memoryUsageBytes"], 30 * GiB) << "10 of 30";
  EXPECT_EQ(byID["tight"]["memoryUsageBytes"], 30 * GiB) << "no service, 30";
  // BLOCKED has another model using memory, yet a stopped record shows 0, and the counts below
  // confirm that its pod was not asked.
  EXPECT_EQ(byID["stopped"]["memoryUsageBytes"], 0);
  EXPECT_EQ(byID["own"]["modelName"], "Vela 3.8 27B");
  EXPECT_EQ(byID["own"]["modelVersion"], "0.1.13");

  // One question of each kind per pod, however many records; none for a stopped record's pod.
  EXPECT_EQ(received("GET", "/devices/FREE/services/kestrelrun-vela38-uncensored/resources"), 1u);
  EXPECT_EQ(received("GET", "/devices/FREE/resources"), 1u);
  EXPECT_EQ(received("GET", "/devices/FREE/process/status"), 1u);
  EXPECT_EQ(received("GET", "/devices/BLOCKED/resources"), 0u);
  EXPECT_EQ(received("GET", "/devices/BLOCKED/process/status"), 0u);

  // The store keeps what it had.
  EXPECT_EQ(service->records().copy("own")->ModelName, "");
}

}  // namespace
}  // namespace dsx
