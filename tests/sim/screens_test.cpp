// The simulator's model-store screens: their files, and the gateway that passes their requests on
// to the service as the user, whatever the page sends.
#include <gtest/gtest.h>

#include "sim/simulator.hpp"
#include "support/test_support.hpp"

namespace dsx::sim {
namespace {

TEST(SimScreens, FilesAndGateway) {
  // A stand-in service that answers who asked, what and how; and an event stream.
  testing::TestServer service([](http::Request& req, http::Response& res) {
    if (req.path() == "/api/v1/deployments/events") {
      res.set(http::Field::content_type, "text/event-stream");
      res.body() = "id: 7\nevent: snapshot\ndata: {}\n\n";
      return;
    }
    res.result(req.path() == "/api/v1/missing" ? http::Status::not_found : http::Status::ok);
    res.set(http::Field::content_type, "application/json");
    res.body() = std::string(req.header("X-QV-User-ID")) + " " + std::string(req.method()) + " " +
                 std::string(req.target()) + " " + req.readBody(1024).value_or("") + " " +
                 std::string(req.header("Last-Event-ID"));
  });
  testing::TempDir drive;
  auto sim = Simulator::start(
      defaultScenario(),
      {.drive = drive.path(), .screens = {.serviceURL = service.url(), .user = "demo"}});
  ASSERT_TRUE(sim) << sim.error().text();
  const std::string screens = (*sim)->url() + "/atrium";

  auto page = testing::httpRequest("GET", screens + "/setting/model-store?view=deployment");
  EXPECT_EQ(page.status, 200);
  EXPECT_NE(page.body.find("<html lang=\"zh-CN\">"), std::string::npos);
  EXPECT_EQ(testing::httpRequest("GET", screens + "/").body, page.body);
  EXPECT_EQ(testing::httpRequest("GET", screens + "/app.js").headers["content-type"],
            "text/javascript; charset=utf-8");
  EXPECT_EQ(testing::httpRequest("GET", screens).status, 301);
  EXPECT_EQ(testing::httpRequest("GET", screens + "/nothing.js").status, 404);

  // The identity is the gateway's, never the page's; the method, target, body, resumption point
  // and the service's own status go through.
  auto asked = testing::httpRequest("PATCH", screens + "/api/v1/deployments/x?since=3", "{}",
                                    {"X-QV-User-ID: mallory", "Last-Event-ID: 5"});
  EXPECT_EQ(asked.status, 200);
  EXPECT_EQ(asked.body, "demo PATCH /api/v1/deployments/x?since=3 {} 5");
  EXPECT_EQ(testing::httpRequest("GET", screens + "/api/v1/missing").status, 404);
  auto events = testing::httpRequest("GET", screens + "/api/v1/deployments/events");
  EXPECT_EQ(events.headers["content-type"], "text/event-stream");
  EXPECT_EQ(events.body, "id: 7\nevent: snapshot\ndata: {}\n\n");

  // Chat reaches only the user's own pods.
  EXPECT_EQ(testing::httpRequest("POST", screens + "/pods/NOT-MINE/v1/chat/completions").status,
            404);
}

TEST(SimScreens, AServiceAwayIsSaidInPlainWords) {
  testing::TempDir drive;
  const std::string away = "http://127.0.0.1:" + std::to_string(testing::freePort());
  auto sim =
      Simulator::start(defaultScenario(), {.drive = drive.path(), .screens = {.serviceURL = away}});
  ASSERT_TRUE(sim) << sim.error().text();
  auto answer = testing::httpRequest("GET", (*sim)->url() + "/atrium/api/v1/devices");
  EXPECT_EQ(answer.status, 502);
  EXPECT_EQ(answer.body, "{\"error\":\"Vela 3.8 27B 服务暂时无法连接\"}\n");
}

}  // namespace
}  // namespace dsx::sim
