// Injected faults, each kind seen through the service's own host client.
#include <chrono>
#include <thread>

#include "dsx/hostbridge/device_queries.hpp"
#include "sim_fixture.hpp"

namespace dsx::sim {
namespace {

using namespace std::chrono_literals;

// SetUp runs start() before each test body, so the tests find sim and host ready. devices() reuses
// the fixture's client; a test that needs another timeout or an unused connection builds its own
// HostBridge.
class SimFaultsTest : public SimTest {
 protected:
  void SetUp() override { start(); }
  long addFault(const std::string& rule) {
    return testing::httpRequest("POST", sim->url() + "/sim/v1/faults", rule).status;
  }
  Result<std::vector<Device>> devices() { return fetchDevices(*host, Context(), "demo"); }
};

TEST_F(SimFaultsTest, EachKindAsTheServiceSeesIt) {
  struct Case {
    std::string rule;
    std::string errorContains;  // empty: the call succeeds
  } cases[] = {
      {R"({"path":"/model-host/v1/devices","status":500,"body":"{\"detail\":\"boom\"}","times":1})",
       "device host returned 500 Internal Server Error"},
      {R"({"path":"/model-host/v1/devices","drop":true,"times":1})", "Empty reply from server"},
      {R"({"path":"/model-host/v1/devices","malformed":true,"times":1})", "decode devices"},
      {R"({"method":"GET","path":"/model-host/v1/devices","delayMs":150,"times":1})", ""},
  };
  for (const auto& c : cases) {
    ASSERT_EQ(addFault(c.rule), 201) << c.rule;
    // Read after the rule is posted, so the 150 ms check measures the fetch and not the rule's own
    // request.
    auto began = std::chrono::steady_clock::now();
    // A fresh client: curl silently retries a request whose kept-alive connection was dropped.
    HostBridge fresh(sim->url(), timings);
    auto r = fetchDevices(fresh, Context(), "demo");
    if (c.errorContains.empty()) {
      EXPECT_TRUE(r) << c.rule;
      EXPECT_GE(std::chrono::steady_clock::now() - began, 150ms);
    } else {
      ASSERT_FALSE(r) << c.rule;
      EXPECT_NE(r.error().detail().find(c.errorContains), std::string::npos) << r.error().detail();
    }
    // times 1: the next call is answered for real.
    EXPECT_TRUE(devices()) << c.rule;
  }
}

TEST_F(SimFaultsTest, MatchingByMethodAndPathPatternAndCounting) {
  // With no times and a method that no GET matches, this rule stays unspent and is the single one
  // listed further down.
  ASSERT_EQ(addFault(R"({"method":"POST","path":"/model-host/v1/devices","status":503})"), 201);
  EXPECT_TRUE(devices());  // a GET
  // T1 fills the star in /devices/T1/resources. Two calls use the rule up, so the third gets its
  // 200 and the rule is gone from the list.
  ASSERT_EQ(addFault(R"({"path":"/model-host/v1/devices/*/resources","status":502,"times":2})"),
            201);
  EXPECT_TRUE(devices());  // "*" stays within one segment
  for (int i = 0; i < 2; ++i)
    EXPECT_EQ(call("GET", "/devices/T1/resources").status, 502);
  EXPECT_EQ(call("GET", "/devices/T1/resources").status, 200);

  auto listed = testing::httpRequest("GET", sim->url() + "/sim/v1/faults");
  EXPECT_EQ(listed.body,
            "[{\"method\":\"POST\",\"path\":\"/model-host/v1/devices\",\"status\":503}]\n");
  EXPECT_EQ(testing::httpRequest("DELETE", sim->url() + "/sim/v1/faults").body, "[]\n");

  // In order: a path without its leading slash, a rule with no effect, a status that is no HTTP
  // code, two effects at once, and an unknown key.
  for (const char* bad :
       {R"({"path":"devices","status":500})", R"({"path":"/x"})", R"({"path":"/x","status":42})",
        R"({"path":"/x","hang":true,"drop":true})", R"({"path":"/x","status":500,"unknown":1})"}) {
    EXPECT_EQ(addFault(bad), 400) << bad;
  }
}

TEST_F(SimFaultsTest, AHangOutlastsTheClientAndEndsWhenFaultsAreCleared) {
  // No times here, so the same rule holds both the impatient and the patient caller.
  ASSERT_EQ(addFault(R"({"path":"/model-host/v1/devices","hang":true})"), 201);
  Timings quick;
  quick.queryTimeout = 200ms;
  HostBridge impatient(sim->url(), quick);
  auto timedOut = fetchDevices(impatient, Context(), "demo");
  ASSERT_FALSE(timedOut);

  // A patient caller waits until the rule is cleared; then its connection is dropped.
  std::atomic<bool> returned{false};
  // Until the join, checks use EXPECT: an ASSERT that returned early would destroy a joinable
  // thread, which terminates the program.
  std::thread patient([&] {
    auto r = devices();
    EXPECT_FALSE(r);
    returned = true;
  });
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(returned);
  // This must come before the join, which waits for the call that clearing the rules releases.
  testing::httpRequest("DELETE", sim->url() + "/sim/v1/faults");
  patient.join();
  EXPECT_TRUE(devices());
}

}  // namespace
}  // namespace dsx::sim
