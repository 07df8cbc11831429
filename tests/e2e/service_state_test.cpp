// The live state of a succeeded deployment's model service over real HTTP against the simulator,
// changed behind the service's back through the simulator's control calls: the list, the single
// GET and a connected event stream (with no screen polling) follow it within seconds, start
// brings a service that no longer runs back, and stop of such a record still tells the pod.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include "e2e/event_stream_client.hpp"
#include "e2e/management_fixture.hpp"

namespace dsx::service_state {
namespace {

using namespace std::chrono_literals;
using testing::EventStreamClient;

constexpr auto kWithin = 3s;

struct ServiceStateTest : testing::DeploymentManagementTest {
  void SetUp() override {
    begin(world(), 200);
    auto created = call("POST", "/api/v1/deployments", R"({"serialNumber":"P1"})");
    ASSERT_EQ(created.status, 202) << created.body;
    id = testing::parsed(created).value("id", "");
    for (auto until = SteadyClock::now() + 60s;
         record(id).Status != kStatusSucceeded && SteadyClock::now() < until;) {
      std::this_thread::sleep_for(20ms);
    }
    ASSERT_EQ(record(id).Status, kStatusSucceeded);
  }
  // The simulator's control call on pod P1.
  void control(const std::string& method, const std::string& path) {
    auto r = testing::httpRequest(method, simulator->url() + "/sim/v1/pods/P1" + path);
    ASSERT_EQ(r.status, 200) << r.body;
  }
  json::Value listed() {
    for (const auto& r : testing::parsed(call("GET", "/api/v1/deployments")))
      if (r.value("id", "") == id) return r;
    return {};
  }
  // Whether get() shows state (and accessible only when running) within kWithin.
  bool shows(const std::function<json::Value()>& get, std::string_view state) {
    for (auto until = SteadyClock::now() + kWithin; SteadyClock::now() < until;
         std::this_thread::sleep_for(100ms)) {
      auto r = get();
      if (r.value("serviceState", "") == state) {
        EXPECT_EQ(r.value("accessible", false), state == kServiceRunning) << r.dump();
        EXPECT_EQ(r.value("status", ""), "succeeded") << r.dump();
        return true;
      }
    }
    ADD_FAILURE() << "not " << state << " within " << kWithin.count() << " s: " << get().dump();
    return false;
  }
  std::string id;
};

TEST_F(ServiceStateTest, TheListAndTheRecordFollowThePod) {
  EXPECT_EQ(listed().value("serviceState", ""), kServiceRunning);
  const struct {
    const char* name;
    std::function<void()> change;
    std::string_view state;
  } steps[] = {
      {"removed", [&] { control("DELETE", "/services/" + std::string(testing::kServiceID)); },
       kServiceNotRunning},
      {"offline", [&] { control("POST", "/offline"); }, kServiceUnknown},
      {"back online, still gone", [&] { control("POST", "/online"); }, kServiceNotRunning},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.name);
    step.change();
    EXPECT_TRUE(shows([&] { return listed(); }, step.state));
    // The single GET answers what the last look found.
    EXPECT_EQ(testing::parsed(call("GET", "/api/v1/deployments/" + id)).value("serviceState", ""),
              step.state);
  }
  // Listing the devices (the pod is online) leaves a model that does not run inaccessible.
  ASSERT_EQ(call("GET", "/api/v1/devices").status, 200);
  EXPECT_FALSE(testing::parsed(call("GET", "/api/v1/deployments/" + id)).value("accessible", true));
  // Nothing of it reaches the records file.
  EXPECT_EQ(testing::readFile(service->dataPath()).find("serviceState"), std::string::npos);

  // start brings it back with the usual restart; then it runs again.
  auto started = call("POST", "/api/v1/deployments/" + id + "/start");
  ASSERT_EQ(started.status, 202) << started.body;
  EXPECT_EQ(testing::parsed(started).value("status", ""), "starting");
  for (auto until = SteadyClock::now() + 30s;
       record(id).Status != kStatusSucceeded && SteadyClock::now() < until;) {
    std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(shows([&] { return listed(); }, kServiceRunning));
}

TEST_F(ServiceStateTest, AStreamSeesTheChangeWithNoScreenPolling) {
  EventStreamClient stream(http->url("/api/v1/deployments/events"), "alice");
  ASSERT_TRUE(stream.waitOpen());
  auto stateOf = [&] {
    json::Value last;
    for (const auto& e : stream.events()) {
      auto r = json::parse(e.data).value_or(json::Value());
      if (r.value("id", "") == id) last = r;
    }
    return last;
  };
  const size_t before =
      simulator->requests().count("GET", "/model-host/v1/devices/P1/process/status");
  control("POST", "/services/" + std::string(testing::kServiceID) + "/stop");
  EXPECT_TRUE(shows(stateOf, kServiceNotRunning));
  control("POST", "/offline");
  EXPECT_TRUE(shows(stateOf, kServiceUnknown));
  control("POST", "/online");
  EXPECT_TRUE(shows(stateOf, kServiceNotRunning));

  // A stop of a service that a look found gone still tells the pod (the look may be older than a
  // restart the pod made by itself), and says "stopped".
  const size_t stops =
      simulator->requests().count("POST", "/model-host/v1/devices/P1/process/stop");
  auto stopped = call("POST", "/api/v1/deployments/" + id + "/stop");
  ASSERT_EQ(stopped.status, 200) << stopped.body;
  EXPECT_EQ(testing::parsed(stopped).value("status", ""), "stopped");
  EXPECT_EQ(simulator->requests().count("POST", "/model-host/v1/devices/P1/process/stop"),
            stops + 1);
  // The stream asked at most once per 2 s meanwhile (about 9 s).
  const size_t asked =
      simulator->requests().count("GET", "/model-host/v1/devices/P1/process/status") - before;
  EXPECT_LE(asked, 8u);
}

// The service starts again with the record, a stream opens and closes, and then nobody watches:
// once the look at every pod with records that a start makes has ended, the pod is asked nothing.
TEST_F(ServiceStateTest, NobodyWatchingAsksThePodNothing) {
  restartService();
  {
    EventStreamClient stream(http->url("/api/v1/deployments/events"), "alice");
    ASSERT_TRUE(stream.waitOpen());
    std::this_thread::sleep_for(1s);
  }
  std::this_thread::sleep_for(testing::quickTimings().reconcileWatch + 1s);
  auto asked = [&] {
    size_t n = 0;
    for (const auto& r : simulator->requests().entries())
      n += r.Path.starts_with("/model-host/v1/devices/P1/") ? 1 : 0;
    return n;
  };
  const size_t before = asked();
  std::this_thread::sleep_for(3s);
  EXPECT_EQ(asked(), before) << "the pod was asked with nobody watching";
}

// A client that reads its stream, then shuts its socket down both ways and keeps the descriptor
// (Python's http.client read by a thread of its own does this when its connection is closed):
// once it has gone, the pod is asked nothing for it.
TEST_F(ServiceStateTest, AStreamWhoseClientWentWatchesNoMore) {
  const std::string status = "/model-host/v1/devices/P1/process/status";
  const int fd = testing::connectLoopback(http->port());
  const std::string request =
      "GET /api/v1/deployments/events HTTP/1.1\r\nHost: x\r\nX-QV-User-ID: alice\r\n\r\n";
  ASSERT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), ssize_t(request.size()));
  std::string got;
  char buf[4096];
  for (ssize_t n; got.find(R"({"phase":"end"})") == std::string::npos &&
                  (n = ::recv(fd, buf, sizeof buf, 0)) > 0;)
    got.append(buf, size_t(n));
  ASSERT_NE(got.find(R"({"phase":"end"})"), std::string::npos) << got;
  // While it reads, the pod is asked for it.
  const size_t opened = simulator->requests().count("GET", status);
  for (auto until = SteadyClock::now() + 10s;
       simulator->requests().count("GET", status) == opened && SteadyClock::now() < until;)
    std::this_thread::sleep_for(50ms);
  ASSERT_GT(simulator->requests().count("GET", status), opened) << "the stream did not watch";

  ::shutdown(fd, SHUT_RDWR);
  // A round begun before it went may still ask; after that, nothing.
  std::this_thread::sleep_for(testing::quickTimings().serviceStatePoll + 1s);
  const size_t gone = simulator->requests().count("GET", status);
  std::this_thread::sleep_for(2 * testing::quickTimings().serviceStatePoll);
  EXPECT_EQ(simulator->requests().count("GET", status), gone)
      << "the pod was asked for a client that has gone";
  ::close(fd);
}

// After a delete the pod is watched, and this one fails every answer about its processes: it is
// asked within the watch, never for ever.
TEST_F(ServiceStateTest, APodThatNeverAnswersIsNotAskedForEver) {
  const std::string status = "/model-host/v1/devices/P1/process/status";
  ASSERT_TRUE(simulator->faults().add(
      {.Method = "GET", .Path = status, .Status = 500, .Body = R"({"detail":"busy"})"}));
  ASSERT_EQ(call("DELETE", "/api/v1/deployments/" + id).status, 204);
  std::this_thread::sleep_for(testing::quickTimings().reconcileWatch + 1s);
  const size_t before = simulator->requests().count("GET", status);
  std::this_thread::sleep_for(2s);
  EXPECT_EQ(simulator->requests().count("GET", status), before)
      << "the pod was asked after its watch ended";
}

}  // namespace
}  // namespace dsx::service_state
