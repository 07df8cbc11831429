// Records and pods agree whatever ends an action: the service killed or shut down while the host
// is still finishing a service deploy or importing the image (the run goes on when the service is
// back), killed again and again, a caller that leaves a stop or a delete half-way. The
// service runs as a process of its own against the simulator, whose answers a fault slows down.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "dsx/artifacts/artifact_progress.hpp"
#include "dsx/catalog/model_service.hpp"
#include "dsx/records/interruption.hpp"
#include "dsx/records/records_file.hpp"
#include "e2e/e2e_support.hpp"
#include "e2e/service_process.hpp"
#include "http/client.hpp"

// A namespace of its own: the test binary compiles its files in unity batches.
namespace dsx::agreement {
namespace {

using namespace std::chrono_literals;
using testing::ServiceProcess;

constexpr const char* kPod = "THOR-SIM-0002";
constexpr const char* kDeployPath = "/model-host/v1/devices/THOR-SIM-0002/services/deploy";
constexpr const char* kStopPath = "/model-host/v1/devices/THOR-SIM-0002/process/stop";
constexpr const char* kImageLoadPath = "/model-host/v1/devices/THOR-SIM-0002/images/load";
constexpr const char* kServicePath =
    "/model-host/v1/devices/THOR-SIM-0002/services/kestrelrun-vela38-uncensored";

// The simulator with the model already on the pod, so that a deployment takes seconds.
struct World {
  testing::TempDir data, drive;
  std::unique_ptr<sim::Simulator> simulator;

  // tune: changes to the simulated pod's pace.
  explicit World(const std::function<void(sim::ScenarioTimings&)>& tune = {}) {
    sim::Scenario scenario = sim::defaultScenario();
    if (tune) tune(scenario.Timings);
    testing::installModel(scenario.Users[0].Pods[1]);
    auto started = sim::Simulator::start(
        scenario, {.drive = drive.path(), .speed = 50, .podNetwork = testing::processPodNetwork()});
    if (!started) throw std::runtime_error(started.error().text());
    simulator = std::move(*started);
  }
  std::unique_ptr<ServiceProcess> startService() {
    auto service = std::make_unique<ServiceProcess>(data.path(), simulator->url(), drive.path());
    EXPECT_TRUE(testing::waitForPort(service->port, 20s)) << service->proc.stderrText();
    return service;
  }
  // The state of our model service on the pod ("" when it has none).
  std::string podService() {
    const json::Value state = simulator->world().state();
    for (const auto& user : state["users"]) {
      for (const auto& pod : user["pods"]) {
        if (pod.value("serialNumber", "") != kPod) continue;
        const auto& services = pod["services"];
        auto own = services.find(std::string(kModelServiceID));
        return own == services.end() ? "" : own->value("state", "");
      }
    }
    return "";
  }
  // Whether the pod lists our model service as deploying or running.
  bool podRunsModel() {
    const std::string state = podService();
    return state == "running" || state == "deploying";
  }
  bool waitUntil(const std::function<bool()>& done, std::chrono::seconds bound) {
    for (auto until = SteadyClock::now() + bound; SteadyClock::now() < until;
         std::this_thread::sleep_for(100ms)) {
      if (done()) return true;
    }
    return done();
  }
  void slowDown(const char* path, int64_t ms) {
    ASSERT_TRUE(simulator->faults().add({.Method = "POST", .Path = path, .DelayMs = ms}));
  }
  size_t calls(const char* path) { return simulator->requests().count("POST", path); }
};

// A request whose caller gives up after timeout; its answer, if any came.
std::optional<long> leaveEarly(ServiceProcess& service, const std::string& method,
                               const std::string& path, std::chrono::milliseconds timeout) {
  http::Client client(timeout);
  http::ClientRequest req{.method = method, .url = service.url(path)};
  req.headers = {{"X-QV-User-ID", "demo"}};
  auto answer = client.send(Context(), req);
  if (!answer) return std::nullopt;
  return answer->status;
}

std::string createOnPod(ServiceProcess& service) {
  auto created =
      service.call("POST", "/api/v1/deployments",
                   std::string(R"({"serialNumber":")") + kPod + R"(","stopExisting":true})");
  EXPECT_EQ(created.status, 202) << created.body;
  return testing::parsed(created).value("id", "");
}

// The service ended while the host deploys the model service: when it is back, the run follows
// that deploy to its end instead of sending another, and the pod runs the model behind the record.
TEST(Agreement, AServiceEndedDuringTheServiceDeployFollowsItWhenBack) {
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGTERM");
    // The host deploys for 4 s and more.
    World world([](sim::ScenarioTimings& t) { t.LoadingWeightsSeconds = 200; });
    auto service = world.startService();
    const std::string id = createOnPod(*service);
    ASSERT_TRUE(world.waitUntil([&] { return world.podService() == "deploying"; }, 60s));
    service->proc.signal(sig);
    ASSERT_TRUE(service->proc.waitExit(10s) || sig == SIGKILL);
    service.reset();

    service = world.startService();
    auto r = service->waitForStatus(id, {"succeeded", "failed", "canceled"});
    EXPECT_EQ(r.value("status", ""), "succeeded") << r.dump();
    EXPECT_EQ(world.calls(kDeployPath), 1u) << "the model service was deployed twice";
    EXPECT_EQ(world.podService(), "running");
  }
}

// The entries of the record's log that say text.
size_t logged(const json::Value& record, std::string_view text) {
  size_t n = 0;
  for (const auto& entry : record["logs"])
    n += entry.value("message", "") == text;
  return n;
}

// Shut down while the pod imports the runtime image: when the service is back, the run follows
// that import instead of starting another, and succeeds.
TEST(Agreement, AStopDuringTheImageImportGoesOnWithoutImportingAgain) {
  World world([](sim::ScenarioTimings& t) { t.ImageLoadSeconds = 400; });  // 8 s and more
  auto service = world.startService();
  const std::string id = createOnPod(*service);
  // The import goes on once the run keeps its job with the record.
  auto importing = [&] {
    auto file = decodeRecordsFile(testing::readFile(world.data.path() + "/deployments.json"));
    if (!file) return false;
    for (const auto& r : *file) {
      for (const auto& job : r.HostJobs)
        if (r.ID == id && job.Step == kJobImageLoad) return true;
    }
    return false;
  };
  ASSERT_TRUE(world.waitUntil(importing, 60s));
  service->proc.signal(SIGTERM);
  ASSERT_TRUE(service->proc.waitExit(20s));
  service.reset();
  const size_t loads = world.calls(kImageLoadPath);

  service = world.startService();
  auto r = service->waitForStatus(id, {"succeeded", "failed", "canceled"});
  EXPECT_EQ(r.value("status", ""), "succeeded") << r.dump();
  EXPECT_EQ(world.calls(kImageLoadPath), loads) << "the image was imported again";
  EXPECT_EQ(logged(r, kDeployResumedLog), 1u) << r.dump();
}

// A service that dies again and again while it carries a run: the run goes on after each of the
// first three restarts; the fourth ends it as interrupted, its log saying why, and no model runs
// behind it. A fifth restart changes nothing.
TEST(Agreement, FiveKillsInARowEndTheRunAsInterrupted) {
  World world([](sim::ScenarioTimings& t) { t.ImageLoadSeconds = 2000; });  // 40 s and more
  auto service = world.startService();
  const std::string id = createOnPod(*service);
  for (int kill = 1; kill <= 5; ++kill) {
    SCOPED_TRACE("kill " + std::to_string(kill));
    // Killed once the run has gone on: its log ends with an entry of its own, after the one that
    // says it goes on.
    auto goneOn = [&] {
      const json::Value logs = service->record(id)["logs"];
      return logs.size() >= 2 && logs.back().value("message", "") != kDeployResumedLog;
    };
    if (kill <= kMaxResumes + 1) {
      ASSERT_TRUE(world.waitUntil(goneOn, 30s));
    }
    service->proc.signal(SIGKILL);
    service->proc.waitExit(10s);
    service.reset();
    service = world.startService();
  }
  auto r = service->record(id);
  EXPECT_EQ(r.value("status", ""), "failed") << r.dump();
  EXPECT_EQ(r.value("message", ""), kMessageDeployInterrupted);
  EXPECT_EQ(logged(r, kDeployResumedLog), size_t(kMaxResumes)) << r.dump();
  EXPECT_EQ(logged(r, kResumesExhaustedLog), 1u) << r.dump();
  EXPECT_TRUE(world.waitUntil([&] { return !world.podRunsModel(); }, 15s));
}

TEST(Agreement, AStopOrDeleteWhoseCallerLeavesStillCompletes) {
  World world;
  auto service = world.startService();
  const std::string id = createOnPod(*service);
  ASSERT_EQ(service->waitForStatus(id, {"succeeded", "failed"}).value("status", ""), "succeeded");

  // The caller of the stop leaves while the host takes 3 s to stop the service.
  world.slowDown(kStopPath, 3000);
  EXPECT_FALSE(leaveEarly(*service, "POST", "/api/v1/deployments/" + id + "/stop", 500ms));
  EXPECT_EQ(service->record(id).value("status", ""), "stopped");
  EXPECT_TRUE(world.waitUntil([&] { return !world.podRunsModel(); }, 10s));
  world.simulator->faults().clear();

  // The caller of a delete leaves while the run it ends is still stopping what it had deployed.
  // Started at once: the memory the pod is still giving back is waited for, not refused.
  auto started = service->call("POST", "/api/v1/deployments/" + id + "/start");
  ASSERT_EQ(started.status, 202) << started.body;
  const size_t deploys = world.calls(kDeployPath);
  world.slowDown(kDeployPath, 3000);
  world.slowDown(kStopPath, 2000);
  ASSERT_TRUE(world.waitUntil([&] { return world.calls(kDeployPath) > deploys; }, 60s));
  EXPECT_FALSE(leaveEarly(*service, "DELETE", "/api/v1/deployments/" + id, 300ms));
  EXPECT_TRUE(world.waitUntil(
      [&] { return service->call("GET", "/api/v1/deployments/" + id).status == 404; }, 20s))
      << service->record(id).dump();
  std::this_thread::sleep_for(3s);  // the delayed deploy lands
  EXPECT_TRUE(world.waitUntil([&] { return !world.podRunsModel(); }, 15s))
      << "the pod runs the model of a deleted record";
}

// SIGTERM while a stop waits on a pod that does not answer: the process ends at once rather than
// after the stop's time-out, the stop the user asked for is kept, and the next start brings the
// pod to it.
TEST(Agreement, AStopCutShortBySigtermIsKeptAndSettledAtTheNextStart) {
  World world;
  auto service = world.startService();
  const std::string id = createOnPod(*service);
  ASSERT_EQ(service->waitForStatus(id, {"succeeded", "failed"}).value("status", ""), "succeeded");

  ASSERT_TRUE(world.simulator->faults().add({.Method = "POST", .Path = kStopPath, .Hang = true}));
  const size_t stops = world.calls(kStopPath);
  std::thread caller(
      [&] { (void)leaveEarly(*service, "POST", "/api/v1/deployments/" + id + "/stop", 30s); });
  ASSERT_TRUE(world.waitUntil([&] { return world.calls(kStopPath) > stops; }, 10s));
  std::this_thread::sleep_for(500ms);
  const auto signalled = SteadyClock::now();
  service->proc.signal(SIGTERM);
  EXPECT_EQ(service->proc.waitExit(20s), 0) << service->proc.stderrText();
  EXPECT_LT(SteadyClock::now() - signalled, 5s) << "the shutdown waited for the pod";
  caller.join();
  world.simulator->faults().clear();
  EXPECT_TRUE(world.podRunsModel()) << "the pod never took the stop";

  service = world.startService();
  EXPECT_EQ(service->record(id).value("status", ""), "stopped") << "the stop was undone";
  EXPECT_TRUE(world.waitUntil([&] { return !world.podRunsModel(); }, 20s))
      << "the next start did not stop the model";
}

// A redeploy that would stop the running model, killed before it stopped anything: the consent
// to the stop does not outlive the process, so the run taken up again gives up and the record is
// what it was before, its model left running (and the pods' watch agrees with it), with one log
// entry asking for the consent again.
TEST(Agreement, ARedeployKilledBeforeItsStopLeavesTheModelRunningAndAsksAgain) {
  World world;
  auto service = world.startService();
  const std::string id = createOnPod(*service);
  ASSERT_EQ(service->waitForStatus(id, {"succeeded", "failed"}).value("status", ""), "succeeded");
  const json::Value before = service->record(id);

  const size_t loads = world.calls(kImageLoadPath);
  ASSERT_TRUE(world.simulator->faults().add(
      {.Method = "POST", .Path = kImageLoadPath, .DelayMs = 8000, .Times = 1}));
  ASSERT_EQ(createOnPod(*service), id);
  ASSERT_TRUE(world.waitUntil([&] { return world.calls(kImageLoadPath) > loads; }, 60s));
  service->proc.signal(SIGKILL);
  service->proc.waitExit(10s);
  service.reset();
  world.simulator->faults().clear();

  service = world.startService();
  auto r = service->waitForStatus(id, {"succeeded", "failed", "canceled"});
  EXPECT_EQ(r.value("status", ""), "succeeded") << r.dump();
  for (const char* key : {"stage", "message", "apiUrl", "startedAt", "finishedAt"})
    EXPECT_EQ(r.value(key, ""), before.value(key, "")) << key;
  const std::string note = r["logs"].back().value("message", "");
  EXPECT_EQ(note.rfind("重新部署未继续，需要再次确认：", 0), 0u) << r.dump();
  std::this_thread::sleep_for(5s);  // the pods' watch looks more than once in this time
  EXPECT_EQ(world.podService(), "running") << "the model of the record was stopped";
  EXPECT_EQ(service->record(id).value("status", ""), "succeeded");
}

// The same for a delete waiting on a pod that does not answer: the record the user deleted does
// not come back, and the next start removes the service from the pod.
TEST(Agreement, ADeleteCutShortBySigtermIsKeptAndSettledAtTheNextStart) {
  World world;
  auto service = world.startService();
  const std::string id = createOnPod(*service);
  ASSERT_EQ(service->waitForStatus(id, {"succeeded", "failed"}).value("status", ""), "succeeded");

  ASSERT_TRUE(
      world.simulator->faults().add({.Method = "DELETE", .Path = kServicePath, .Hang = true}));
  std::thread caller(
      [&] { (void)leaveEarly(*service, "DELETE", "/api/v1/deployments/" + id, 30s); });
  ASSERT_TRUE(world.waitUntil(
      [&] { return world.simulator->requests().count("DELETE", kServicePath) > 0; }, 10s));
  std::this_thread::sleep_for(500ms);
  const auto signalled = SteadyClock::now();
  service->proc.signal(SIGTERM);
  EXPECT_EQ(service->proc.waitExit(20s), 0) << service->proc.stderrText();
  EXPECT_LT(SteadyClock::now() - signalled, 5s) << "the shutdown waited for the pod";
  caller.join();
  world.simulator->faults().clear();

  service = world.startService();
  EXPECT_TRUE(world.waitUntil(
      [&] { return service->call("GET", "/api/v1/deployments/" + id).status == 404; }, 20s))
      << "the deleted record came back: " << service->record(id).dump();
  EXPECT_TRUE(world.waitUntil([&] { return world.podService().empty(); }, 20s))
      << "the pod still has the service: " << world.podService();
}

// Killed while one run has its service deploy on the host and another downloads the model files
// for a second pod: when the service is back, the first follows its deploy to the end without
// queueing behind the other's file work.
TEST(Agreement, AResumedRunPastItsFileWorkDoesNotWaitForTheTurn) {
  World world([](sim::ScenarioTimings& t) { t.LoadingWeightsSeconds = 400; });  // 8 s and more
  auto service = world.startService();
  const std::string deploying = createOnPod(*service);
  ASSERT_TRUE(world.waitUntil([&] { return world.podService() == "deploying"; }, 60s));
  auto created = service->call("POST", "/api/v1/deployments",
                               R"({"serialNumber":"THOR-SIM-0001","stopProtected":true,)"
                               R"("protectedProcessIds":["com.hbxapp.ollama"]})");
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string downloading = testing::parsed(created).value("id", "");
  ASSERT_TRUE(world.waitUntil(
      [&] { return service->record(downloading).value("stage", "") == "downloading"; }, 30s));
  service->proc.signal(SIGKILL);
  service->proc.waitExit(10s);
  service.reset();

  service = world.startService();
  auto r = service->waitForStatus(deploying, {"succeeded", "failed", "canceled"});
  EXPECT_EQ(r.value("status", ""), "succeeded") << r.dump();
  EXPECT_EQ(logged(r, kArtifactTurnWaiting), 0u) << "it queued behind the other's file work";
}

// An old record whose deploy once failed is deleted while a newer record of the same pod runs
// the model: the newer record's service stays.
TEST(Agreement, DeletingAnOldFailedRecordLeavesTheNewerDeploymentRunning) {
  World world;
  ASSERT_TRUE(world.simulator->faults().add(
      {.Method = "POST", .Path = kDeployPath, .Status = 500, .Times = 1}));
  auto service = world.startService();
  const std::string failed = createOnPod(*service);
  ASSERT_EQ(service->waitForStatus(failed, {"succeeded", "failed"}).value("status", ""), "failed");
  const std::string running = createOnPod(*service);
  ASSERT_NE(running, failed);
  ASSERT_EQ(service->waitForStatus(running, {"succeeded", "failed"}).value("status", ""),
            "succeeded");

  EXPECT_EQ(service->call("DELETE", "/api/v1/deployments/" + failed).status, 204);
  std::this_thread::sleep_for(1s);
  EXPECT_TRUE(world.podRunsModel()) << "deleting the failed record stopped the newer one's model";
  EXPECT_EQ(service->record(running).value("status", ""), "succeeded");
}

}  // namespace
}  // namespace dsx::agreement
