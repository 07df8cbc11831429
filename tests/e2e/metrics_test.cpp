// Metrics and deployment log lines over real HTTP against the host-bridge simulator: promtool
// accepts every scrape, a deployment shows in each family it touches (with its steps, bytes and
// host calls), its events are logged with id, pod and user and never the API key, and a real
// Prometheus server scraping the service reads the run and its steps back.
#include <gtest/gtest.h>

#include <regex>

#include "e2e/metrics_support.hpp"
#include "e2e/pipeline_fixture.hpp"

namespace dsx {
namespace {

using namespace std::chrono_literals;
using testing::valueOr0;

std::string runs(std::string_view kind, std::string_view outcome) {
  return "vela_dsx_deployment_runs_total{kind=\"" + std::string(kind) + "\",outcome=\"" +
         std::string(outcome) + "\"}";
}
std::string stepCount(std::string_view step, std::string_view outcome) {
  return "vela_dsx_deployment_step_seconds_count{step=\"" + std::string(step) + "\",outcome=\"" +
         std::string(outcome) + "\"}";
}
std::string hostCalls(std::string_view call, std::string_view outcome) {
  return "vela_dsx_host_requests_total{call=\"" + std::string(call) + "\",outcome=\"" +
         std::string(outcome) + "\"}";
}

void expectPromtoolAccepts(const std::string& scrape) {
  auto checked = testing::promtoolCheck(scrape);
  EXPECT_EQ(checked.exitStatus, 0) << checked.output;
  EXPECT_EQ(checked.output, "");
}

struct MetricsTest : testing::PipelineTest {
  std::string scrape() {
    auto r = testing::httpRequest("GET", http->url("/metrics"));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "text/plain; version=0.0.4; charset=utf-8");
    return r.body;
  }
};

// An empty pod deployed in process with the small manifest: every artifact step runs.
TEST_F(MetricsTest, ADeploymentShowsInEveryFamilyItTouches) {
  sim::Scenario sc = world();
  sc.Timings.VerifyingSeconds = 40;  // long enough for a poll to see the host verify
  begin(sc);
  const std::string before = scrape();
  expectPromtoolAccepts(before);
  EXPECT_EQ(testing::httpRequest("GET", http->url("/api/v1/metrics")).body.substr(0, 40),
            before.substr(0, 40));

  auto id = queue("P1");
  ASSERT_TRUE(deployments->start(id));
  ASSERT_EQ(follow(id).last().Status, kStatusSucceeded);
  const std::string after = scrape();
  expectPromtoolAccepts(after);

  auto grew = [&](const std::string& series) {
    return valueOr0(after, series) - valueOr0(before, series);
  };
  EXPECT_EQ(grew(runs(kRunKindDeploy, kOutcomeSucceeded)), 1);
  for (auto step : {kStepDownload, kStepVerify, kStepTransfer, kStepImage, kStepMemory,
                    kStepStartup, kStepHealth}) {
    EXPECT_EQ(grew(stepCount(step, kOutcomeSucceeded)), 1) << step;
  }
  EXPECT_EQ(grew(stepCount(kStepCache, kOutcomeSucceeded)), 0);  // no cache release set
  EXPECT_EQ(grew("vela_dsx_transfer_bytes_total"), 3000 + 5000 + 700 + 4000 + 300);
  EXPECT_EQ(grew(hostCalls("artifact_upload", "ok")), 5);
  EXPECT_EQ(grew(hostCalls("service_deploy", "ok")), 1);
  EXPECT_GE(grew(hostCalls("artifact_prepare_status", "ok")), 1);
  EXPECT_GE(grew("vela_dsx_records_write_seconds_count"), 5);
  EXPECT_EQ(valueOr0(after, "vela_dsx_deployments{status=\"succeeded\"}"), 1);
  EXPECT_EQ(valueOr0(after, "vela_dsx_deployments{status=\"queued\"}"), 0);
  // The first scrape and the device listing are counted under their patterns.
  EXPECT_GE(valueOr0(after,
                     "vela_dsx_http_requests_total{route=\"/metrics\",method=\"GET\","
                     "code=\"200\"}"),
            1);
  EXPECT_EQ(valueOr0(after,
                     "vela_dsx_http_requests_total{route=\"/api/v1/devices\","
                     "method=\"GET\",code=\"200\"}"),
            1);
  EXPECT_TRUE(testing::sampleValue(after, "process_resident_memory_bytes"));
  EXPECT_TRUE(testing::sampleValue(after, "process_start_time_seconds"));
  EXPECT_TRUE(testing::sampleValue(after, "process_open_fds"));
  // The scrapes ran on handler threads: at least one was started, and one is there.
  EXPECT_GE(valueOr0(after, "vela_dsx_http_handler_threads_started_total"), 1);
  EXPECT_GE(valueOr0(after, "vela_dsx_http_handler_threads"), 1);
  // No record id, user or raw path is ever a label.
  EXPECT_EQ(after.find(id), std::string::npos);
  EXPECT_EQ(after.find("\"" + std::string(kUser) + "\""), std::string::npos);
}

TEST_F(MetricsTest, RequestsAreCountedByPatternMethodAndCodeNeverByPath) {
  begin(world());
  const std::string before = scrape();
  EXPECT_EQ(testing::httpRequest("GET", http->url("/api/v1/deployments/secret-id-1"), "",
                                 {"X-QV-User-ID: demo"})
                .status,
            404);
  EXPECT_EQ(testing::httpRequest("GET", http->url("/no/such/page")).status, 404);
  EXPECT_EQ(testing::httpRequest("BREW", http->url("/api/health")).status, 200);
  EXPECT_EQ(testing::httpRequest("POST", http->url("/metrics")).status, 405);
  const std::string after = scrape();
  auto grew = [&](const std::string& series) {
    return valueOr0(after, series) - valueOr0(before, series);
  };
  for (const char* series :
       {"vela_dsx_http_requests_total{route=\"/api/v1/deployments/"
        "{id}\",method=\"GET\",code=\"404\"}",
        "vela_dsx_http_requests_total{route=\"/\",method=\"GET\",code=\"404\"}",
        "vela_dsx_http_requests_total{route=\"/api/health\",method=\"other\",code=\"200\"}",
        "vela_dsx_http_request_seconds_count{route=\"/api/health\",method=\"other\",code=\"200\"}",
        "vela_dsx_http_requests_total{route=\"/metrics\",method=\"POST\",code=\"405\"}"}) {
    EXPECT_EQ(grew(series), 1) << series;
  }
  EXPECT_EQ(after.find("secret-id-1"), std::string::npos);
  EXPECT_EQ(after.find("/no/such"), std::string::npos);
  EXPECT_EQ(after.find("BREW"), std::string::npos);
}

constexpr const char* kApiKey = "sk-metrics-test-7f3a91";

// The world of the process tests: user demo with one pod that already holds the model files
// (the real manifest is far too large to move in a test).
sim::Scenario installedWorld() {
  sim::Scenario sc;
  sim::ScenarioUser demo{.ID = "demo"};
  demo.Pods.push_back(testing::thorPod("P1", testing::processLoopback(201)));
  testing::installModel(demo.Pods[0]);
  sc.Users = {demo};
  return sc;
}

// The lines of the service's standard error that tell event about the deployment id.
std::vector<std::string> eventLines(const std::string& log, const std::string& event,
                                    const std::string& id) {
  std::vector<std::string> found;
  std::istringstream lines(log);
  const std::regex prefix(R"(^\d{4}/\d{2}/\d{2} \d{2}:\d{2}:\d{2} )");
  for (std::string line; std::getline(lines, line);) {
    if (std::regex_search(line, prefix) &&
        line.find(" deployment " + event + " id=" + id + " ") != std::string::npos) {
      found.push_back(line);
    }
  }
  return found;
}

// POSTs body to path, again while the answer is 409: the pod frees a stopped or deleted
// service's memory a moment after the host has answered.
testing::HttpResult postOnceMemoryIsFree(testing::ServiceProcess& service, const std::string& path,
                                         const std::string& body) {
  testing::HttpResult r;
  for (auto until = SteadyClock::now() + 20s; SteadyClock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    r = service.call("POST", path, body);
    if (r.status != 409) break;
  }
  return r;
}

TEST(MetricsProcess, ScrapesPassPromtoolAndEveryEventOfADeploymentIsLoggedWithoutTheKey) {
  testing::TempDir data, drive;
  auto simulator = sim::Simulator::start(installedWorld(), {.drive = drive.path(), .speed = 100});
  ASSERT_TRUE(simulator) << simulator.error().text();
  testing::ServiceProcess service(data.path(), (*simulator)->url(), drive.path(), kApiKey);
  ASSERT_TRUE(testing::waitForPort(service.port, 20s)) << service.proc.stderrText();

  expectPromtoolAccepts(service.scrape());
  auto created =
      service.call("POST", "/api/v1/deployments", R"({"serialNumber":"P1","stopExisting":true})");
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string id = json::parse(created.body).value_or(json::Value()).value("id", "");
  service.waitForStatus(id, {"succeeded"});
  const std::string after = service.scrape();
  expectPromtoolAccepts(after);
  EXPECT_EQ(valueOr0(after, runs(kRunKindDeploy, kOutcomeSucceeded)), 1);

  // Stop, start again, delete; then a deployment whose service deploy the host refuses.
  ASSERT_EQ(service.call("POST", "/api/v1/deployments/" + id + "/stop").status, 200);
  auto started = postOnceMemoryIsFree(service, "/api/v1/deployments/" + id + "/start", "");
  ASSERT_EQ(started.status, 202) << started.body;
  service.waitForStatus(id, {"succeeded"});
  ASSERT_EQ(service.call("DELETE", "/api/v1/deployments/" + id).status, 204);
  ASSERT_TRUE((*simulator)
                  ->faults()
                  .add({.Method = "POST",
                        .Path = "/model-host/v1/devices/*/services/deploy",
                        .Status = 500,
                        .Body = R"({"error":"no room for the container"})"}));
  auto second = postOnceMemoryIsFree(service, "/api/v1/deployments",
                                     R"({"serialNumber":"P1","stopExisting":true})");
  ASSERT_EQ(second.status, 202) << second.body;
  const std::string failedID = json::parse(second.body).value_or(json::Value()).value("id", "");
  service.waitForStatus(failedID, {"failed"});
  const std::string last = service.scrape();
  expectPromtoolAccepts(last);
  EXPECT_EQ(valueOr0(last, runs(kRunKindRestart, kOutcomeSucceeded)), 1);
  EXPECT_EQ(valueOr0(last, runs(kRunKindDeploy, kOutcomeFailed)), 1);
  EXPECT_EQ(valueOr0(last, stepCount(kStepStartup, kOutcomeFailed)), 1);
  EXPECT_EQ(valueOr0(last, hostCalls("service_deploy", "http_error")), 1);
  EXPECT_EQ(valueOr0(last, hostCalls("service_delete", "ok")), 1);

  service.proc.signal(SIGTERM);
  EXPECT_EQ(service.proc.waitExit(20s), 0);
  const std::string log = service.proc.stderrText();
  const std::string who = " serial=P1 user=demo";
  for (const auto& [event, n] : std::vector<std::pair<std::string, size_t>>{
           {"created", 1},
           {"succeeded", 2},  // the deployment, then the restart
           {"stopped", 1},
           {"started", 1},
           {"deleted", 1}}) {
    auto lines = eventLines(log, event, id);
    EXPECT_EQ(lines.size(), n) << event << "\n" << log;
    for (const auto& line : lines)
      EXPECT_NE(line.find("id=" + id + who), std::string::npos) << line;
  }
  // Each step of the deployment is logged when it starts and when it ends, with its seconds.
  EXPECT_FALSE(eventLines(log, "step started", id).empty()) << log;
  const std::regex finished("step finished id=" + id + who +
                            R"( kind=deploy step=health outcome=succeeded seconds=\d+\.\d{3}$)");
  bool sawHealth = false;
  for (const auto& line : eventLines(log, "step finished", id))
    sawHealth = sawHealth || std::regex_search(line, finished);
  EXPECT_TRUE(sawHealth) << log;
  EXPECT_EQ(eventLines(log, "succeeded", id).back().substr(20),
            "deployment succeeded id=" + id + who + " kind=restart");

  auto failedLines = eventLines(log, "failed", failedID);
  ASSERT_EQ(failedLines.size(), 1u) << log;
  EXPECT_NE(failedLines[0].find(" kind=deploy error=\"启动AI模型失败: "), std::string::npos)
      << failedLines[0];
  EXPECT_NE(failedLines[0].find("no room for the container"), std::string::npos) << failedLines[0];
  EXPECT_EQ(eventLines(log, "created", failedID).size(), 1u);

  EXPECT_EQ(log.find(kApiKey), std::string::npos) << log;
  EXPECT_EQ(last.find(kApiKey), std::string::npos);
}

// A real Prometheus server scraping the service every second reads the deployment back.
TEST(MetricsProcess, PrometheusScrapesTheServiceAndReadsTheRunAndItsSteps) {
  testing::TempDir data, drive;
  auto simulator = sim::Simulator::start(installedWorld(), {.drive = drive.path(), .speed = 100});
  ASSERT_TRUE(simulator) << simulator.error().text();
  testing::ServiceProcess service(data.path(), (*simulator)->url(), drive.path(), kApiKey);
  ASSERT_TRUE(testing::waitForPort(service.port, 20s)) << service.proc.stderrText();
  testing::PrometheusServer prometheus(service.port);
  ASSERT_TRUE(prometheus.ready()) << prometheus.log();
  EXPECT_EQ(prometheus.waitFor(R"(up{job="vela-dsx"})", [](double v) { return v == 1; }), 1)
      << prometheus.log();

  auto created =
      service.call("POST", "/api/v1/deployments", R"({"serialNumber":"P1","stopExisting":true})");
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string id = json::parse(created.body).value_or(json::Value()).value("id", "");
  service.waitForStatus(id, {"succeeded"});

  auto isOne = [](double v) { return v == 1; };
  EXPECT_EQ(
      prometheus.waitFor(R"(sum(vela_dsx_deployment_runs_total{outcome="succeeded"}))", isOne), 1);
  EXPECT_EQ(
      prometheus.scalar(R"(vela_dsx_deployment_runs_total{kind="deploy",outcome="succeeded"})"), 1);
  for (auto step : {kStepImage, kStepMemory, kStepStartup, kStepHealth}) {
    const std::string selector = "{step=\"" + std::string(step) + "\",outcome=\"succeeded\"}";
    EXPECT_EQ(prometheus.scalar("vela_dsx_deployment_step_seconds_count" + selector), 1) << step;
    auto sum = prometheus.scalar("vela_dsx_deployment_step_seconds_sum" + selector);
    ASSERT_TRUE(sum) << step;
    EXPECT_GT(*sum, 0) << step;
    EXPECT_EQ(prometheus.scalar("vela_dsx_deployment_step_seconds_bucket{step=\"" +
                                std::string(step) + "\",outcome=\"succeeded\",le=\"+Inf\"}"),
              1)
        << step;
  }
  EXPECT_EQ(prometheus.scalar(R"(vela_dsx_deployments{status="succeeded"})"), 1);
}

}  // namespace
}  // namespace dsx
