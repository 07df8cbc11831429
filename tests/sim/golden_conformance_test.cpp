// The simulator held to the hand-written golden documents (tests/golden/hostbridge): it accepts
// every golden request as it stands, and its answers use the golden answers' keys, letter case
// exact, with values of the same JSON kind.
#include <set>

#include "golden/golden_documents.hpp"
#include "sim_fixture.hpp"

namespace dsx::sim {
namespace {

using dsx::testing::comparableText;
using dsx::testing::goldenJSON;
using dsx::testing::goldenText;
using Json = nlohmann::json;

bool sameKind(const Json& a, const Json& b) {
  return (a.is_number() && b.is_number()) || a.type() == b.type();
}

// The keys one golden answer allows (answers/<name>.json) and demands
// (answers/<name>.required.json). Maps are named by their JSON path: their keys are data, their
// values records or plain values.
class GoldenKeys {
 public:
  explicit GoldenKeys(std::string name, std::set<std::string> maps = {})
      : name_(std::move(name)),
        every_(goldenJSON("hostbridge/answers/" + name_ + ".json")),
        required_(goldenJSON("hostbridge/answers/" + name_ + ".required.json")),
        maps_(std::move(maps)) {}

  void check(const std::string& body) const {
    SCOPED_TRACE(name_ + ": " + body);
    value(comparableText(body), every_, &required_, "");
  }

 private:
  // required null: a nested record the required document leaves out has every key required.
  void value(const Json& got, const Json& every, const Json* required,
             const std::string& path) const {
    if (got.is_null() || every.is_null()) return;
    if (!sameKind(got, every)) {
      ADD_FAILURE() << path << ": " << got << " is not of the kind of " << every;
      return;
    }
    if (got.is_array()) {
      const Json* element =
          required && required->is_array() && !required->empty() ? &required->front() : nullptr;
      for (size_t i = 0; i < got.size(); ++i)
        value(got[i], every.front(), element, path + "/" + std::to_string(i));
      return;
    }
    if (!got.is_object()) return;
    if (maps_.contains(path)) {
      for (const auto& [key, v] : got.items())
        value(v, every.begin().value(), nullptr, path + "/*");
      return;
    }
    for (const auto& [key, v] : got.items()) {
      if (!every.contains(key)) {
        ADD_FAILURE() << path << ": key \"" << key << "\" is not in the golden answer";
        continue;
      }
      const Json* nested = required && required->contains(key) ? &(*required)[key] : nullptr;
      value(v, every[key], nested, path + "/" + key);
    }
    for (const auto& [key, v] : (required ? *required : every).items()) {
      if (!got.contains(key)) ADD_FAILURE() << path << ": key \"" << key << "\" is missing";
    }
  }

  std::string name_;
  Json every_, required_;
  std::set<std::string> maps_;
};

class GoldenSimTest : public SimTest {
 protected:
  // One call with the service's headers; the body is the golden request document as it stands.
  dsx::testing::HttpResult send(const std::string& method, const std::string& path,
                                const std::string& request = "") {
    std::string body =
        request.empty() ? "" : goldenText("hostbridge/requests/" + request + ".json");
    return dsx::testing::httpRequest(method, host->hostPath(path), body,
                                     {"Content-Type: application/json", "X-QV-User-ID: demo"});
  }
  static void expectAnswer(const dsx::testing::HttpResult& r, const GoldenKeys& keys) {
    EXPECT_TRUE(r.status >= 200 && r.status < 300) << r.status << " " << r.body;
    keys.check(r.body);
  }
  static std::string jobID(const dsx::testing::HttpResult& r) {
    auto v = comparableText(r.body);
    return v.is_object() && v.contains("jobId") ? v["jobId"].get<std::string>() : "";
  }
  std::string drivePath(const std::string& role, const std::string& name) const {
    return sim->drive() + "/AI 模型/Thor Vela 3.8 27B KestrelRun/" + role + "/" + name;
  }
};

TEST_F(GoldenSimTest, AcceptsTheGoldenRequestsAndAnswersWithTheGoldenKeys) {
  Scenario s = testScenario();
  s.Users[0].Pods[0].Images.clear();  // so the golden image load starts a job
  start(s);

  expectAnswer(send("GET", "/capabilities"), GoldenKeys("capabilities", {"/capabilities"}));
  expectAnswer(send("GET", "/devices"), GoldenKeys("devices"));
  expectAnswer(send("GET", "/devices/T1/resources"), GoldenKeys("device_resources"));
  GoldenKeys processes("process_status", {"/services"});
  expectAnswer(send("GET", "/devices/T1/process/status"), processes);
  expectAnswer(send("POST", "/devices/T1/artifacts/status", "artifact_status_request"),
               GoldenKeys("artifact_status", {"/artifacts"}));

  // A download job: started, polled, cancelled.
  GoldenKeys prepared("artifact_prepare_response");
  auto job = send("POST", "/artifacts/prepare", "artifact_prepare_request");
  expectAnswer(job, prepared);
  ASSERT_FALSE(jobID(job).empty()) << job.body;
  std::string jobPath = "/artifacts/prepare/" + escapePathSegment(jobID(job));
  expectAnswer(send("GET", jobPath), prepared);
  expectAnswer(send("POST", jobPath + "/cancel"), prepared);

  // An image load job from the archive on the drive: started, polled, cancelled.
  ASSERT_TRUE(Drive::resize(drivePath("runtime-image", "kestrelrun-thor-0.6.6.tar.zst"), 4096));
  GoldenKeys loading("image_load_response");
  auto load = send("POST", "/devices/T1/images/load", "image_load_request");
  expectAnswer(load, loading);
  ASSERT_FALSE(jobID(load).empty()) << load.body;
  std::string loadPath = "/devices/T1/images/load/" + escapePathSegment(jobID(load));
  expectAnswer(send("GET", loadPath), loading);
  expectAnswer(send("POST", loadPath + "/cancel"), loading);

  ASSERT_TRUE(Drive::resize(drivePath("runtime-cache", "kestrelrun-cache-thor.tar"), 2048));
  expectAnswer(send("POST", "/devices/T1/cache/restore", "cache_restore_request"),
               GoldenKeys("cache_restore_response"));

  // The model service: deployed (a long call), then its progress, health, disk use and memory.
  auto deployed = send("POST", "/devices/T1/services/deploy", "deploy_service_request");
  EXPECT_EQ(deployed.status, 200) << deployed.body;
  expectAnswer(send("GET", "/devices/T1/services/progress?serviceId=kestrelrun-vela38-uncensored"),
               GoldenKeys("service_deploy_status"));
  expectAnswer(send("POST", "/devices/T1/services/health", "health_request"),
               GoldenKeys("health_response"));
  expectAnswer(send("GET", "/devices/T1/services/kestrelrun-vela38-uncensored/resources"),
               GoldenKeys("service_resource_usage"));
  auto running = send("GET", "/devices/T1/process/status");
  EXPECT_NE(running.body.find("kestrelrun-vela38-uncensored"), std::string::npos) << running.body;
  expectAnswer(running, processes);
  EXPECT_EQ(send("POST", "/devices/T1/process/stop", "process_stop_request").status, 200);

  auto refused = send("GET", "/devices/nope/resources");
  EXPECT_EQ(refused.status, 404);
  GoldenKeys("error_body").check(refused.body);
}

}  // namespace
}  // namespace dsx::sim
