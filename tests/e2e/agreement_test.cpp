// Records and pods agree whatever ends an action: the service killed or shut down while the host
// is still finishing a service deploy, a caller that leaves a stop or a delete half-way. The
// service runs as a process of its own against the simulator, whose answers a fault slows down.
#include <gtest/gtest.h>
#include <signal.h>

#include <thread>

#include "dsx/catalog/model_service.hpp"
#include "dsx/records/interruption.hpp"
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

// The simulator with the model already on the pod, so that a deployment takes seconds.
struct World {
  testing::TempDir data, drive;
  std::unique_ptr<sim::Simulator> simulator;

  World() {
    sim::Scenario scenario = sim::defaultScenario();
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
  // Whether the pod lists our model service as deploying or running.
  bool podRunsModel() {
    const json::Value state = simulator->world().state();
    for (const auto& user : state["users"]) {
      for (const auto& pod : user["pods"]) {
        if (pod.value("serialNumber", "") != kPod) continue;
        const auto& services = pod["services"];
        auto own = services.find(std::string(kModelServiceID));
        if (own == services.end()) return false;
        const std::string state = own->value("state", "");
        return state == "running" || state == "deploying";
      }
    }
    return false;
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

TEST(Agreement, AServiceEndedDuringTheServiceDeployLeavesNoModelRunningBehindItsRecord) {
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig == SIGKILL ? "SIGKILL" : "SIGTERM");
    World world;
    world.slowDown(kDeployPath, 3000);  // the host finishes the deploy after the service is gone
    auto service = world.startService();
    const std::string id = createOnPod(*service);
    ASSERT_TRUE(world.waitUntil([&] { return world.calls(kDeployPath) > 0; }, 60s));
    std::this_thread::sleep_for(500ms);
    service->proc.signal(sig);
    ASSERT_TRUE(service->proc.waitExit(10s) || sig == SIGKILL);
    service.reset();

    service = world.startService();
    auto r = service->record(id);
    EXPECT_EQ(r.value("status", ""), "failed") << r.dump();
    EXPECT_EQ(r.value("message", ""), kMessageDeployInterrupted) << r.dump();
    // The deploy lands on the pod 3 s after it was sent; the service stops it soon after.
    std::this_thread::sleep_for(3s);
    EXPECT_TRUE(world.waitUntil([&] { return !world.podRunsModel(); }, 15s))
        << "the pod runs the model behind a failed record";
    // And the pod is free for a new deployment without consent to stop anything: the memory
    // the stopped model still holds is waited for, not refused.
    auto again = service->call("POST", "/api/v1/deployments",
                               std::string(R"({"serialNumber":")") + kPod + R"("})");
    ASSERT_EQ(again.status, 202) << again.body;
    const std::string next = testing::parsed(again).value("id", "");
    EXPECT_EQ(service->waitForStatus(next, {"succeeded", "failed"}).value("status", ""),
              "succeeded");
  }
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
