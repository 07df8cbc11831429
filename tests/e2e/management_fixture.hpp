// The fixture of the deployment management tests: users alice (pod P1) and bob (pod B1) on the
// host-bridge simulator, the service in front of it, and helpers to call it and wait for
// records.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

#include "e2e/e2e_support.hpp"
#include "http/client.hpp"

namespace dsx::testing {

using namespace std::chrono_literals;

inline constexpr const char* kServiceID = "kestrelrun-vela38-uncensored";

struct DeploymentManagementTest : ::testing::Test, testing::ServiceWithSimulator {
  // User alice with pod P1 (holding the model files unless empty) and bob with pod B1.
  sim::Scenario world(bool modelInstalled = true) {
    static std::atomic<int> net{1};
    const int base = 8 * (net++ % 30);
    sim::ScenarioUser alice{.ID = "alice"};
    alice.Pods.push_back(thorPod("P1", testing::processLoopback(base + 1)));
    if (modelInstalled) testing::installModel(alice.Pods[0]);
    sim::ScenarioUser bob{.ID = "bob"};
    bob.Pods.push_back(thorPod("B1", testing::processLoopback(base + 2)));
    sim::Scenario sc;
    sc.Users = {alice, bob};
    return sc;
  }

  void begin(sim::Scenario sc, double speed = 1000) {
    scenario = sc;
    start(std::move(sc), testing::quickTimings(), speed);
  }

  testing::HttpResult call(const std::string& method, const std::string& path,
                           const std::string& body = "", const std::string& user = "alice") {
    std::vector<std::string> headers{"Content-Type: application/json"};
    if (!user.empty()) headers.push_back("X-QV-User-ID: " + user);
    return testing::httpRequest(method, http->url(path), body, headers);
  }

  // A record put straight into the store, as an earlier deployment left it.
  void addRecord(const std::string& id, const std::string& serial, std::string_view status,
                 const std::string& user = "alice") {
    auto r = std::make_shared<DeploymentRecord>(newDeploymentRecord(service->apiKey()));
    r->ID = id;
    r->UserID = user;
    r->SerialNumber = serial;
    r->DeviceName = "pod " + serial;
    r->Mode = "custom";
    r->Concurrency = 1;
    r->ContextLength = 65536;
    r->ModelProvider = "modelscope";
    r->Status = std::string(status);
    r->Stage = std::string(status);
    r->StartedAt = Time::now();
    r->FinishedAt = Time::now();
    r->Progress = 100;
    r->APIURL = "http://127.0.0.1:8005/v1";
    service->records().edit([&](RecordStore& store) { store.records()[id] = r; });
  }

  DeploymentRecord record(const std::string& id) { return service->records().copy(id).value(); }

  // A deployment to P1, without model files, whose download crawls: it stays "downloading".
  // Its id, or empty when it could not be created.
  std::string beginCrawlingDeployment() {
    sim::Scenario sc = world(/*modelInstalled=*/false);
    sc.Timings.DownloadBytesPerSecond = 1;
    begin(sc, 100);
    auto created = call("POST", "/api/v1/deployments", R"({"serialNumber":"P1"})");
    EXPECT_EQ(created.status, 202) << created.body;
    if (created.status != 202) return "";
    std::string id = parsed(created)["id"];
    waitFor(id, [](const DeploymentRecord& r) { return r.Stage == kStageDownloading; });
    return id;
  }

  // Waits (60 s at most) until the record satisfies done.
  DeploymentRecord waitFor(const std::string& id,
                           const std::function<bool(const DeploymentRecord&)>& done) {
    for (auto until = SteadyClock::now() + 60s; SteadyClock::now() < until;
         std::this_thread::sleep_for(5ms)) {
      auto r = service->records().copy(id);
      if (!r) {
        ADD_FAILURE() << id << " is gone";
        return {};
      }
      if (done(*r)) return *r;
    }
    ADD_FAILURE() << id << " did not get there: " << record(id).Status << " " << record(id).Error;
    return record(id);
  }
  DeploymentRecord waitForStatus(const std::string& id, std::string_view status) {
    return waitFor(id, [status](const DeploymentRecord& r) { return r.Status == status; });
  }
  void waitUntilNotRunning(const std::string& id) {
    for (auto until = SteadyClock::now() + 10s; service->deployments().runs().running(id);
         std::this_thread::sleep_for(5ms)) {
      ASSERT_LT(SteadyClock::now(), until) << "the task of " << id << " did not end";
    }
  }

  size_t received(const std::string& method, const std::string& pathPart) const {
    size_t n = 0;
    for (const auto& r : simulator->requests().entries())
      n += r.Method == method && r.Path.find(pathPart) != std::string::npos;
    return n;
  }

  // The services the simulated pod serial holds, as the simulator's state lists them.
  json::Value podServices(const std::string& serial) {
    const json::Value state = simulator->world().state();
    for (const auto& user : state["users"]) {
      for (const auto& pod : user["pods"]) {
        if (pod["serialNumber"] == serial) return pod["services"];
      }
    }
    ADD_FAILURE() << "no pod " << serial;
    return {};
  }

  std::string recordsFile() {
    std::ifstream in(service->dataPath());
    return std::string(std::istreambuf_iterator<char>(in), {});
  }

  testing::ScopedEnv driveMount{"VELA_NETWORK_DRIVE_MOUNT", drive.path().c_str()};
  sim::Scenario scenario;
};

// Whether the model endpoint at apiURL answers its model list.
inline bool modelAnswers(const std::string& apiURL) {
  http::Client client(5s);
  auto r = client.send(Context(), {.method = "GET", .url = apiURL + "/models"});
  return r && r->status == 200;
}

}  // namespace dsx::testing
