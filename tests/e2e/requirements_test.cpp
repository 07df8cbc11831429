// The requirements endpoint against the host-bridge simulator.
#include <gtest/gtest.h>

#include <thread>

#include "e2e/e2e_support.hpp"

namespace dsx {
namespace {

using testing::GiB;
using testing::thorPod;

// Sends HTTP calls as user "alice" to a service whose simulated pods each stand for one situation:
// room to spare, a model to stop, another app's model, too little memory, offline, a different
// device. SetUp runs before each test and must fill the scenario before start takes it. ask reads
// the check's answer, while create posts a real deployment and so changes the pod. The last two
// tests run both and compare them, which makes their order matter.
struct RequirementsTest : ::testing::Test, testing::ServiceWithSimulator {
  void SetUp() override {
    sim::Scenario sc;
    sim::ScenarioUser user{.ID = "alice"};
    auto plenty = thorPod("PLENTY", "127.0.0.41");
    testing::installModel(plenty);  // a deployment there takes seconds
    user.Pods.push_back(plenty);
    auto own = thorPod("OWN", "127.0.0.42");
    own.Services["kestrelrun-vela38-uncensored"] = {.MemoryUsage = 80 * GiB};
    user.Pods.push_back(own);
    auto blocked = thorPod("BLOCKED", "127.0.0.43");
    blocked.MemoryTotalBytes = 96 * GiB;
    // Of 96 GiB, this model leaves at most 66. Its package ID is what the check must return in
    // protectedProcessIds.
    blocked.Ollama.push_back({.PkgID = "com.other.llm",
                              .Name = "qwen",
                              .Model = "qwen:32b",
                              .MemoryUsage = uint64_t(30) * GiB});
    user.Pods.push_back(blocked);
    auto shortPod = thorPod("SHORT", "127.0.0.44");
    shortPod.MemoryTotalBytes = 64 * GiB;
    user.Pods.push_back(shortPod);
    user.Pods.push_back(thorPod("OFF", "127.0.0.45", false));
    auto orin = thorPod("ORIN", "127.0.0.46");
    orin.Model = "Jetson AGX Orin";
    user.Pods.push_back(orin);
    sc.Users = {user};
    // The delay must outlast the stop, check and create that end the last test; with the memory
    // already back, that test would prove nothing.
    sc.Timings.MemoryReleaseSeconds = 500;  // a stopped model gives its memory back in 5 s
    start(sc, testing::quickTimings());
  }

  // The serial is spliced into the JSON unescaped, so pass plain text only: OWN gives
  // {"serialNumber":"OWN"}. The raw result is returned because refusals are expected outcomes too.
  testing::HttpResult create(const std::string& serial) {
    return testing::httpRequest("POST", http->url("/api/v1/deployments"),
                                R"({"serialNumber":")" + serial + R"("})",
                                {"X-QV-User-ID: alice", "Content-Type: application/json"});
  }

  // query carries its own leading "?". A wrong status is recorded but does not end the test, and a
  // body that does not parse becomes a default json::Value, so later field checks may fail as
  // well.
  json::Value ask(const std::string& query, long wantStatus = 200) {
    auto r = get("/api/v1/deployments/requirements" + query, "alice");
    EXPECT_EQ(r.status, wantStatus) << query << ": " << r.body;
    return json::parse(r.body).value_or(json::Value());
  }
};

TEST_F(RequirementsTest, RequestErrors) {
  // This path has no "v1", so the 405 also shows that the unversioned route is known.
  auto post =
      testing::httpRequest("POST", http->url("/api/deployments/requirements?serialNumber=X"), "",
                           {"X-QV-User-ID: alice"});
  EXPECT_EQ(post.status, 405);
  EXPECT_EQ(post.body, "");
  EXPECT_EQ(get("/api/v1/deployments/requirements?serialNumber=PLENTY", "").status, 401);
  // %20 decodes to a single space: a blank serial counts as a missing one.
  EXPECT_EQ(ask("?serialNumber=%20", 400)["error"], "serialNumber is required");
  // A number out of range and a non-number are both refused; neither falls back to the default of
  // 65536.
  EXPECT_TRUE(ask("?serialNumber=PLENTY&contextLength=1000", 400).contains("error"));
  EXPECT_TRUE(ask("?serialNumber=PLENTY&contextLength=abc", 400).contains("error"));
}

TEST_F(RequirementsTest, PlentyOfMemory) {
  auto a = ask("?serialNumber=PLENTY");
  EXPECT_EQ(a["contextLength"], 65536) << "no context length given";
  EXPECT_EQ(a["maxConcurrency"], 8);
  EXPECT_EQ(a["online"], true);
  EXPECT_EQ(a["requiresStop"], false);
  EXPECT_TRUE(a["reasons"].is_null());
  EXPECT_EQ(a["shortfallMemoryBytes"], 0);
  // Flags that do not apply are left out rather than sent as false, hence contains.
  EXPECT_FALSE(a.contains("blocked"));
  EXPECT_FALSE(a.contains("insufficientMemory"));
  EXPECT_GT(a["remainingMemoryBytes"].get<int64_t>(), 0);
  // Keys come in ascending order.
  std::string previous;
  for (const auto& [key, value] : a.items()) {
    EXPECT_LT(previous, key);
    previous = key;
  }
  // The highest context length still reports a concurrency of 8.
  EXPECT_EQ(ask("?serialNumber=PLENTY&maxModelLen=262144")["maxConcurrency"], 8);
}

TEST_F(RequirementsTest, OwnServiceProtectedServicesAndShortMemory) {
  // 65000 is no multiple of 1024 and is still accepted.
  auto own = ask("?serialNumber=OWN&contextLength=65000");
  EXPECT_EQ(own["requiresStop"], true);
  ASSERT_TRUE(own["reasons"].is_array());
  EXPECT_EQ(own["reasons"][0], "检测到 Vela 3.8 27B 或旧调试模型服务");
  // Stopping the old service must free at least what the new deployment needs.
  EXPECT_GE(own["reclaimableMemoryBytes"].get<int64_t>(),
            own["estimatedMemoryBytes"].get<int64_t>());

  auto blocked = ask("?serialNumber=BLOCKED");
  EXPECT_EQ(blocked["blocked"], true);
  EXPECT_EQ(blocked["requiresConfirmation"], true);
  EXPECT_EQ(blocked["protectedProcessIds"], json::Value::array({"com.other.llm"}));
  ASSERT_EQ(blocked["blockReasons"].size(), 1u);
  // Either opening passes: one speaks of memory available now, the other of memory expected once
  // the current AI model is stopped.
  std::string reason = blocked["blockReasons"][0];
  EXPECT_TRUE(reason.starts_with("当前可用") || reason.starts_with("停止当前 AI 模型后预计可用"))
      << reason;
  // Memory held by another app's model is reported as blocked, a pod that is simply too small as
  // insufficientMemory, never both in these two cases.
  EXPECT_FALSE(blocked.contains("insufficientMemory"));

  auto shortOf = ask("?serialNumber=SHORT");
  EXPECT_EQ(shortOf["insufficientMemory"], true);
  EXPECT_EQ(shortOf["online"], true);
  // Only the ending is compared, which says that no other model service to stop was found.
  EXPECT_TRUE(
      shortOf["resourceError"].get<std::string>().ends_with("，但没有检测到可停止的其他模型服务"))
      << shortOf["resourceError"];
  EXPECT_FALSE(shortOf.contains("blocked"));
}

TEST_F(RequirementsTest, UnreachablePodIsAnsweredNotFailed) {
  // ask expects 200 by default, so an offline pod is an answer with online false, not an HTTP
  // error.
  auto a = ask("?serialNumber=OFF&contextLength=131072");
  EXPECT_EQ(a["online"], false);
  EXPECT_EQ(a["requiresStop"], false);
  EXPECT_EQ(a["resourcesEstimated"], true);
  EXPECT_EQ(a["contextLength"], 131072);
  EXPECT_FALSE(a["error"].get<std::string>().empty());
  EXPECT_EQ(a["error"], a["resourceError"]);
}

// What the check says of a pod is what a create made at once after it finds: it fits exactly
// when the create is admitted, and a pod the create refuses outright is named in the same words.
TEST_F(RequirementsTest, TheCheckAndTheCreateAfterItAgree) {
  struct Case {
    const char* serial;
    bool fits;
  };
  // Each case has a serial of its own, so the deployment started on PLENTY cannot disturb the
  // others. NOPE-1 is in no scenario, yet its check must still answer 200.
  for (const Case c :
       {Case{"PLENTY", true}, Case{"OWN", false}, Case{"BLOCKED", false}, Case{"SHORT", false},
        Case{"OFF", false}, Case{"ORIN", false}, Case{"NOPE-1", false}}) {
    SCOPED_TRACE(c.serial);
    auto check = ask(std::string("?serialNumber=") + c.serial);
    const bool fits = check["online"] == true && check["requiresStop"] == false &&
                      !check.contains("blocked") && !check.contains("insufficientMemory");
    EXPECT_EQ(fits, c.fits) << check.dump();
    // The create comes after the check because an admitted one would change what the check sees.
    auto created = create(c.serial);
    // Compared with the computed fits, not c.fits, so a disagreement between the two endpoints
    // shows by itself.
    EXPECT_EQ(created.status == 202, fits) << created.body;
    if (check["online"] == false) {
      EXPECT_EQ(check["error"], json::parse(created.body).value_or(json::Value())["error"])
          << "the check and the create name the pod apart";
    }
  }
}

// Right after our model was stopped, the memory it still gives back counts as coming back for
// the check as for the create: both take the pod as fitting.
TEST_F(RequirementsTest, MemoryStillComingBackFitsForTheCheckAsForTheCreate) {
  auto created = create("PLENTY");
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string id = json::parse(created.body).value_or(json::Value()).value("id", "");
  std::string status;
  // Another final status does not end the loop early; it polls until the 60 s are over and the
  // assertion below fails.
  for (auto until = SteadyClock::now() + std::chrono::seconds(60);
       status != "succeeded" && SteadyClock::now() < until;
       std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    status = json::parse(get("/api/v1/deployments/" + id, "alice").body)
                 .value_or(json::Value())
                 .value("status", "");
  }
  ASSERT_EQ(status, "succeeded");
  auto stopped = testing::httpRequest("POST", http->url("/api/v1/deployments/" + id + "/stop"), "",
                                      {"X-QV-User-ID: alice"});
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  // Must follow the stop at once, within the 5 s in which the memory is still coming back.
  auto check = ask("?serialNumber=PLENTY");
  EXPECT_FALSE(check.contains("insufficientMemory")) << check.dump();
  EXPECT_EQ(create("PLENTY").status, 202);
}

}  // namespace
}  // namespace dsx
