// The simulator's own control endpoints: the world's state, replacing the scenario and the log
// of host calls received.
#include "dsx/hostbridge/device_queries.hpp"
#include "sim_fixture.hpp"

namespace dsx::sim {
namespace {

// Drives the simulator's /sim/v1 endpoints with plain HTTP and checks the effect from the other
// side, through the host client the service uses. The state answer is compared with the scenario
// handed to start, a new scenario is sent while the simulator runs, and the request log is read
// back after two host calls. start has to come before the first request, as the URLs and the host
// client refer to the running simulator.
TEST_F(SimTest, StateShowsPodsWithStoreServicesAndJobs) {
  Scenario s = testScenario();
  s.Users[0].Pods[0].Store.Files["target/config.json"] = StoreFile{.Size = 5187};
  s.Users[0].Pods[0].Services["other-llm"] = ScenarioService{uint64_t(10 * kGiB)};
  start(s);
  auto state = json::parse(testing::httpRequest("GET", sim->url() + "/sim/v1/state").body);
  ASSERT_TRUE(state);
  const auto& pod = (*state)["users"][0]["pods"][0];
  EXPECT_EQ(pod["serialNumber"], "T1");
  EXPECT_EQ(pod["store"]["files"]["target/config.json"]["size"], 5187);
  EXPECT_EQ(pod["services"]["other-llm"]["state"], "running");
  // 26 GiB that T1 uses in the test scenario plus 10 GiB for other-llm.
  EXPECT_EQ(pod["memoryUsedBytes"], 36 * kGiB);
  EXPECT_EQ(pod["modelEndpoint"], "");
  EXPECT_EQ((*state)["drive"], sim->drive());
  EXPECT_TRUE((*state)["downloadJobs"].empty());
  EXPECT_EQ(testing::httpRequest("POST", sim->url() + "/sim/v1/state").status, 405);
}

TEST_F(SimTest, PuttingAScenarioReplacesTheWorldAndABadOneChangesNothing) {
  start();
  Scenario other = testScenario();
  other.Users[0].ID = "zoe";
  auto put = testing::httpRequest("PUT", sim->url() + "/sim/v1/scenario",
                                  json::encode(json::toJSON(other)));
  ASSERT_EQ(put.status, 200) << put.body;
  auto zoe = fetchDevices(*host, Context(), "zoe");
  ASSERT_TRUE(zoe);
  EXPECT_EQ(zoe->size(), 2u);
  // The old user is gone with the old world, yet asking for it is answered with an empty list and
  // not an error.
  EXPECT_TRUE(fetchDevices(*host, Context(), "demo")->empty());

  auto bad = testing::httpRequest(
      "PUT", sim->url() + "/sim/v1/scenario",
      R"({"users":[{"id":"a","pods":[{"serialNumber":"x/y","ip":"127.0.0.1"}]}]})");
  EXPECT_EQ(bad.status, 400);
  EXPECT_NE(bad.body.find("one path segment"), std::string::npos) << bad.body;
  EXPECT_EQ(fetchDevices(*host, Context(), "zoe")->size(), 2u);
}

TEST_F(SimTest, RequestLogListsHostCallsAlsoThoseAFaultAnswered) {
  start();
  ASSERT_EQ(testing::httpRequest("POST", sim->url() + "/sim/v1/faults",
                                 R"({"path":"/model-host/v1/devices","status":503,"times":1})")
                .status,
            201);
  EXPECT_EQ(call("GET", "/devices").status, 503);
  EXPECT_EQ(call("GET", "/devices/T%201/resources", std::nullopt, "").status, 401);
  auto log = json::parse(testing::httpRequest("GET", sim->url() + "/sim/v1/requests").body);
  ASSERT_TRUE(log);
  // The escaped T%201 is logged decoded, a call without a user has no user key, and the calls to
  // /sim/v1 itself are not listed.
  EXPECT_EQ(*log, json::parse(R"([{"method":"GET","path":"/model-host/v1/devices","user":"demo"},)"
                              R"({"method":"GET","path":"/model-host/v1/devices/T 1/resources"}])")
                      .value());
  EXPECT_EQ(sim->requests().count("GET", "/model-host/v1/devices"), 1u);
}

}  // namespace
}  // namespace dsx::sim
