// The figures a user reads where steps meet and where a step waits, over real HTTP against the
// host-bridge simulator, every change read from the record event stream and checked by the
// FigureChecker: an image import that counts no bytes is never said to stall, a download that
// stalls keeps its figures, a start that waits for memory keeps its bar moving, an admission
// never counts as coming back memory that will not (and still counts what will after a restart
// of the service), and a run whose pod listing went asks the host.
#include <gtest/gtest.h>

#include <set>
#include <thread>

#include "dsx/memory/freeing.hpp"
#include "e2e/e2e_support.hpp"
#include "e2e/event_stream_client.hpp"
#include "support/figure_checker.hpp"

namespace dsx {
namespace step_edges {

using namespace std::chrono_literals;
using testing::FigureChecker;

constexpr double kSpeed = 20;

struct StepEdgesTest : ::testing::Test, testing::ServiceWithSimulator {
  // Short timings, with the expectations of a pod's steps at the simulator's pace.
  static Timings timings() {
    Timings t = testing::quickTimings();
    t.transferStall = 300ms;
    t.eventCoalesce = 50ms;
    for (auto* d : {&t.expectedImage, &t.expectedImageWithArchive, &t.expectedCache,
                    &t.expectedMemoryRelease, &t.expectedStartup})
      *d = std::chrono::duration_cast<Timings::Duration>(*d / kSpeed);
    return t;
  }
  // The simulator with pod, user alice's only one, in world's timings, and the service.
  void startWith(sim::ScenarioPod pod, sim::ScenarioTimings world = {}) {
    sim::Scenario sc;
    sc.Users = {{.ID = "alice", .Pods = {std::move(pod)}}};
    sc.Timings = world;
    start(sc, timings(), kSpeed);
  }
  testing::HttpResult call(const std::string& method, const std::string& path,
                           const std::string& body = "") {
    return testing::httpRequest(method, http->url(path), body,
                                {"Content-Type: application/json", "X-QV-User-ID: alice"});
  }
  std::unique_ptr<testing::EventStreamClient> openStream() {
    auto stream = std::make_unique<testing::EventStreamClient>(
        http->url("/api/v1/deployments/events"), "alice");
    EXPECT_TRUE(stream->waitOpen());
    return stream;
  }
  std::string create(const std::string& body) {
    auto created = call("POST", "/api/v1/deployments", body);
    EXPECT_EQ(created.status, 202) << created.body;
    return testing::parsed(created).value("id", "");
  }
  // Waits until the record's status is one of `statuses` (one minute at most); the record.
  json::Value waitFor(const std::string& id, const std::set<std::string>& statuses) {
    json::Value r;
    for (auto until = SteadyClock::now() + 60s; SteadyClock::now() < until;
         std::this_thread::sleep_for(20ms)) {
      r = testing::parsed(call("GET", "/api/v1/deployments/" + id));
      if (statuses.contains(r.value("status", ""))) return r;
    }
    ADD_FAILURE() << "still " << r.value("status", "") << ": " << r.dump();
    return r;
  }
  // The rules broken on every event the stream told; the longest a record may stand still is
  // ten refreshes, generous for a loaded machine.
  static std::string broken(testing::EventStreamClient& stream) {
    FigureChecker checker(10 * timings().figureRefresh + 500ms);
    checker.records(stream.events(), stream.arrivals());
    return checker.report();
  }
  // The id of a deployment that succeeded on a pod of its own, which gives its memory back over 40
  // s of its time, and was stopped just now; "" when one of these failed.
  std::string deployedAndStopped(const std::string& serial, int loopback) {
    auto pod = testing::thorPod(serial, testing::processLoopback(loopback));
    testing::installModel(pod);
    startWith(pod, {.MemoryReleaseSeconds = 40});
    const std::string id = create(R"({"serialNumber":")" + serial + R"("})");
    if (waitFor(id, {"succeeded", "failed"}).value("status", "") != "succeeded") return "";
    auto stopped = call("POST", "/api/v1/deployments/" + id + "/stop");
    EXPECT_EQ(stopped.status, 200) << stopped.body;
    return stopped.status == 200 ? id : "";
  }
  testing::ScopedEnv mount{"VELA_NETWORK_DRIVE_MOUNT", drive.path().c_str()};

  // The overallPercent values the stream told for id while its message was `message`.
  static std::set<int> percentsWhile(testing::EventStreamClient& stream, const std::string& id,
                                     std::string_view message) {
    std::set<int> seen;
    for (const auto& e : stream.events()) {
      auto r = json::parse(e.data).value_or(json::Value());
      if (r.is_object() && r.value("id", "") == id && r.value("message", "") == message &&
          r.contains("overallPercent"))
        seen.insert(r.value("overallPercent", 0));
    }
    return seen;
  }
};

bool logsSay(const json::Value& r, std::string_view text) {
  for (const auto& entry : r.value("logs", json::Value::array())) {
    if (entry.dump().find(text) != std::string::npos) return true;
  }
  return false;
}

// The pod imports the runtime image for 40 s of its time, far past the stall time: an import
// counts no bytes, so nothing stands still, and no stall is said or left in the log.
TEST_F(StepEdgesTest, ALongImageImportIsNeverAStall) {
  auto pod = testing::thorPod("IMPORT", testing::processLoopback(231));
  testing::installModel(pod);
  startWith(pod);
  auto stream = openStream();

  const std::string id = create(R"({"serialNumber":"IMPORT"})");
  auto r = waitFor(id, {"succeeded", "failed"});
  EXPECT_EQ(r.value("status", ""), "succeeded") << r.dump();
  EXPECT_FALSE(logsSay(r, "传输已停滞")) << r.dump();
  stream->stop();
  EXPECT_EQ(broken(*stream), "");
}

// The drive's download job reports the same bytes for a while: the stall is said, and the whole
// run's figures stay, growing with the stall, until bytes move again; none goes missing at the
// turn from the download to the transfer either.
TEST_F(StepEdgesTest, ADownloadThatStallsKeepsItsFigures) {
  auto pod = testing::thorPod("STALL", testing::processLoopback(232));
  testing::installWeightFiles(pod);
  startWith(pod);
  auto stream = openStream();

  const std::string id = create(R"({"serialNumber":"STALL"})");
  // Once the job moves bytes, its polls answer what it said then, 60 times (about 1.5 s).
  json::Value job;
  for (auto until = SteadyClock::now() + 30s; SteadyClock::now() < until && job.is_null();
       std::this_thread::sleep_for(5ms)) {
    for (const auto& j : simulator->world().state().value("downloadJobs", json::Value::array())) {
      if (j.value("currentBytes", int64_t{0}) > 0 && j.value("phase", "") == "downloading") job = j;
    }
  }
  ASSERT_FALSE(job.is_null()) << "no download job moved bytes";
  job.erase("user");
  ASSERT_TRUE(simulator->faults().add({.Method = "GET",
                                       .Path = "/model-host/v1/artifacts/prepare/*",
                                       .Status = 200,
                                       .Body = job.dump(),
                                       .Times = 60}));
  auto r = waitFor(id, {"succeeded", "failed"});
  EXPECT_EQ(r.value("status", ""), "succeeded") << r.dump();
  EXPECT_TRUE(logsSay(r, "传输已停滞")) << "the frozen download was not said to stall";
  stream->stop();
  EXPECT_EQ(broken(*stream), "");
}

// A start right after a stop waits while the pod gives the memory back (40 s of its time): the
// bar moves through the wait, and nothing stands still.
TEST_F(StepEdgesTest, AStartWaitingForMemoryKeepsItsBarMoving) {
  const std::string id = deployedAndStopped("MEMORY", 233);
  ASSERT_FALSE(id.empty());
  auto stream = openStream();
  auto started = call("POST", "/api/v1/deployments/" + id + "/start", "{}");
  ASSERT_EQ(started.status, 202) << started.body;
  auto r = waitFor(id, {"succeeded", "stopped"});
  EXPECT_EQ(r.value("status", ""), "succeeded") << r.dump();
  stream->stop();
  EXPECT_GE(percentsWhile(*stream, id, std::string(kMessageMemoryReleasing)).size(), 2u)
      << "the bar stood still through the wait for memory";
  EXPECT_EQ(broken(*stream), "");
}

// The model is stopped and the service started again while the pod still gives its memory back:
// the start after the restart waits for that memory, as it would have without the restart,
// instead of being refused for it.
TEST_F(StepEdgesTest, MemoryComingBackIsStillCountedAfterARestart) {
  const std::string id = deployedAndStopped("RESTART", 236);
  ASSERT_FALSE(id.empty());
  restartService();
  auto started = call("POST", "/api/v1/deployments/" + id + "/start", "{}");
  ASSERT_EQ(started.status, 202) << started.body;
  auto r = waitFor(id, {"succeeded", "stopped"});
  EXPECT_EQ(r.value("status", ""), "succeeded") << r.dump();
  EXPECT_TRUE(logsSay(r, kMessageMemoryReleasing)) << "the start did not wait for the memory";
}

// A pod of 128 GiB with 6 GiB of its own and a 30 GiB Ollama model; our model was stopped and gave
// its memory back. At the longest context the model fits only if the Ollama model stops: the
// create is refused at once with that offer, never admitted to wait for memory that will not
// come.
TEST_F(StepEdgesTest, AnAdmissionNeverWaitsForMemoryThatWillNotComeBack) {
  auto pod = testing::thorPod("OLLAMA", testing::processLoopback(234));
  testing::installModel(pod);
  pod.Ollama = {
      {.PkgID = "com.ollama.qwen", .Name = "qwen", .Model = "qwen", .MemoryUsage = 30ull << 30}};
  startWith(pod, {.MemoryReleaseSeconds = 0});

  const std::string id = create(R"({"serialNumber":"OLLAMA"})");
  ASSERT_EQ(waitFor(id, {"succeeded", "failed"}).value("status", ""), "succeeded");
  ASSERT_EQ(call("POST", "/api/v1/deployments/" + id + "/stop").status, 200);

  const auto began = SteadyClock::now();
  auto refused = call(
      "POST", "/api/v1/deployments",
      R"({"serialNumber":"OLLAMA","concurrency":1,"contextLength":262144,"stopExisting":true})");
  EXPECT_LT(SteadyClock::now() - began, 5s);
  ASSERT_EQ(refused.status, 409) << refused.body;
  EXPECT_NE(refused.body.find("com.ollama.qwen"), std::string::npos) << refused.body;
}

// While a run holds its pod's artifact check, the user's pods are listed and the host lists none
// for a moment: the cached listing goes. The run asks the host for its pod's address instead of
// failing.
TEST_F(StepEdgesTest, ARunWhoseListingWentAsksTheHost) {
  auto pod = testing::thorPod("GONE", testing::processLoopback(235));
  testing::installModel(pod);
  startWith(pod);
  ASSERT_TRUE(simulator->faults().add({.Method = "POST",
                                       .Path = "/model-host/v1/devices/GONE/artifacts/status",
                                       .DelayMs = 1000,
                                       .Times = 1}));

  const std::string id = create(R"({"serialNumber":"GONE"})");
  ASSERT_TRUE(simulator->faults().add({.Method = "GET",
                                       .Path = "/model-host/v1/devices",
                                       .Status = 200,
                                       .Body = "[]",
                                       .Times = 1}));
  auto devices = call("GET", "/api/v1/devices");
  ASSERT_EQ(devices.status, 200) << devices.body;
  auto r = waitFor(id, {"succeeded", "failed"});
  EXPECT_EQ(r.value("status", ""), "succeeded") << r.dump();
}

}  // namespace step_edges
}  // namespace dsx
