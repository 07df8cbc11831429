// vela38, the terminal client, run as a process against the service and the host-bridge
// simulator: under tmux (a real terminal) a deployment draws a moving bar with the time left and
// ends with 0; a transfer that stalls is said on the screen until bytes flow again; while the
// service is away the screen says so and goes back to the bars when it answers; a deployment the
// service refuses ends non-zero with the service's own words.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <regex>
#include <set>
#include <thread>

#include "e2e/e2e_support.hpp"
#include "sim/scenario.hpp"

namespace dsx {
namespace {

using namespace std::chrono_literals;

// A tmux server of this test's own, running one command in a 150 × 10 terminal.
class Tmux {
 public:
  explicit Tmux(const std::string& command) {
    EXPECT_EQ(
        std::system((tmux_ + " new-session -d -s main -x 150 -y 10 \"" + command + "\"").c_str()),
        0);
  }
  ~Tmux() { (void)std::system((tmux_ + " kill-server").c_str()); }
  std::string screen() const { return testing::commandOutput(tmux_ + " capture-pane -p -t main"); }

 private:
  const std::string tmux_ = "tmux -L vela38-test-" + std::to_string(::getpid());
};

// The screen once it shows text, looked at every 20 ms for at most `limit`; "" if it never did.
std::string screenShowing(const Tmux& tmux, const std::string& text, SteadyClock::duration limit) {
  for (auto until = SteadyClock::now() + limit; SteadyClock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    std::string screen = tmux.screen();
    if (screen.find(text) != std::string::npos) return screen;
  }
  return "";
}

// The screen once it no longer shows text, looked at every 20 ms for at most `limit`; the last
// screen looked at either way.
std::string screenWithout(const Tmux& tmux, const std::string& text, SteadyClock::duration limit) {
  std::string screen = tmux.screen();
  for (auto until = SteadyClock::now() + limit;
       SteadyClock::now() < until && screen.find(text) != std::string::npos;
       std::this_thread::sleep_for(20ms)) {
    screen = tmux.screen();
  }
  return screen;
}

struct Vela38Test : ::testing::Test, testing::ServiceWithSimulator {
  void SetUp() override { begin(/*modelOnPod=*/true, testing::quickTimings()); }
  void begin(bool modelOnPod, const Timings& timings) {
    sim::Scenario sc = sim::defaultScenario();
    int n = 1;
    for (auto& pod : sc.Users[0].Pods) {
      pod.IP = testing::processLoopback(n++);
      if (modelOnPod && pod.SerialNumber == "THOR-SIM-0002") testing::installModel(pod);
    }
    start(std::move(sc), timings, /*speed=*/20);
  }
  std::vector<std::string> client(const std::vector<std::string>& args) {
    std::vector<std::string> argv{VELA38_BINARY, "--url", http->url(""), "--user", "demo"};
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
  testing::ScopedEnv driveMount{"VELA_NETWORK_DRIVE_MOUNT", drive.path().c_str()};
  testing::TempDir scratch;
};

TEST_F(Vela38Test, DeployOnATerminalDrawsAMovingBarAndEndsWithZero) {
  const std::string exitFile = scratch.path() + "/exit";
  std::string command;
  for (const auto& a : client({"deploy", "THOR-SIM-0002"}))
    command += "'" + a + "' ";
  Tmux tmux(command + "; echo \\$? > " + exitFile + "; sleep 60");

  // The bar's percentages as the screen shows them, until the client has ended.
  const std::regex barLine(R"(\[[#-]+\] +(\d+)%)");
  std::set<int> percentages;
  bool timeLeftShown = false;
  std::string screen;
  for (auto until = SteadyClock::now() + 120s;
       SteadyClock::now() < until && !std::ifstream(exitFile).good();
       std::this_thread::sleep_for(20ms)) {
    screen = tmux.screen();
    std::smatch m;
    if (std::regex_search(screen, m, barLine)) percentages.insert(std::stoi(m[1]));
    timeLeftShown = timeLeftShown || screen.find("还需") != std::string::npos;
  }
  screen = tmux.screen();

  EXPECT_EQ(testing::readFile(exitFile), "0\n") << screen;
  EXPECT_GE(percentages.size(), 3u) << screen;
  EXPECT_NE(screen.find("100%"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Thor 算力舱 B"), std::string::npos) << screen;
  // The whole deployment's time left while it ran (this simulator is 20 times faster than the
  // pod the service expects, so the figure itself says little here).
  EXPECT_TRUE(timeLeftShown);
  // Where it stands in words, not the service's stage vocabulary.
  EXPECT_NE(screen.find("已部署"), std::string::npos) << screen;
  for (const char* word : {"succeeded", "health_check", "transferring", "ready"})
    EXPECT_EQ(screen.find(word), std::string::npos) << word << " in " << screen;
  // Drawn in place: one bar, not a line per change.
  EXPECT_EQ(std::count(screen.begin(), screen.end(), '%'), 1) << screen;
  // The last line: where the model answers, and its key.
  const std::string address = "http://" + testing::processLoopback(2) + ":8005/v1  API key pebble";
  EXPECT_NE(screen.find(address), std::string::npos) << screen;

  // list and devices: columns with headers; the succeeded deployment with its address and key.
  auto run = [this](const std::string& command) {
    std::string line;
    for (const auto& a : client({command}))
      line += "'" + a + "' ";
    return testing::commandOutput(line);
  };
  const std::string list = run("list");
  EXPECT_NE(list.find("ID                        SERIAL            STATE       DONE  MESSAGE"),
            std::string::npos)
      << list;
  EXPECT_NE(list.find(address), std::string::npos) << list;
  const std::string devices = run("devices");
  EXPECT_EQ(devices.rfind("SERIAL            NAME                  MODEL", 0), 0u) << devices;
  EXPECT_NE(devices.find("THOR-SIM-0002"), std::string::npos) << devices;
}

// THOR-SIM-0002 without the model, so a deployment sends it the model files; a stall is said
// after 1 s.
struct Vela38EmptyPodTest : Vela38Test {
  void SetUp() override {
    Timings timings = testing::quickTimings();
    timings.transferStall = 1s;
    begin(/*modelOnPod=*/false, timings);
  }
};

TEST_F(Vela38EmptyPodTest, AStalledTransferIsSaidOnTheScreenUntilBytesFlowAgain) {
  // The pod takes the first MiB of the first model file, then nothing for 5 s, then the rest.
  ASSERT_TRUE(simulator->faults().add({.Method = "POST",
                                       .Path = "/model-host/v1/devices/*/artifacts/upload",
                                       .DelayMs = 5000,
                                       .Times = 1,
                                       .AfterBytes = 1 << 20}));
  std::string command;
  for (const auto& a : client({"deploy", "THOR-SIM-0002"}))
    command += "'" + a + "' ";
  Tmux tmux(command + "; sleep 60");

  const std::string stalled = screenShowing(tmux, "传输已停滞", 90s);
  ASSERT_NE(stalled, "") << tmux.screen();
  // What it waits for (the line's end may be cut at the terminal's width).
  EXPECT_NE(stalled.find("正在等待算力舱继续接收"), std::string::npos) << stalled;
  // Once the pod takes bytes again the words go while the transfer goes on.
  const std::string screen = screenWithout(tmux, "传输已停滞", 30s);
  EXPECT_EQ(screen.find("传输已停滞"), std::string::npos) << screen;
  EXPECT_NE(screen.find("传输中"), std::string::npos) << screen;
}

TEST_F(Vela38Test, WatchSaysTheServiceIsAwayAndGoesBackToTheBarsWhenItAnswers) {
  auto created = testing::httpRequest("POST", http->url("/api/v1/deployments"),
                                      R"({"serialNumber":"THOR-SIM-0002"})",
                                      {"Content-Type: application/json", "X-QV-User-ID: demo"});
  ASSERT_EQ(created.status, 202) << created.body;
  std::string command;
  for (const auto& a : client({"watch"}))
    command += "'" + a + "' ";
  Tmux tmux(command);
  ASSERT_NE(screenShowing(tmux, "Thor 算力舱 B", 30s), "") << tmux.screen();

  // The service goes away (its connections closed, its port refusing), as when it is stopped.
  const uint16_t port = http->port();
  const auto away = SteadyClock::now();
  http.reset();
  const std::string notice = "服务暂时无法连接，正在重试";
  std::string screen = screenShowing(tmux, notice, 10s);
  ASSERT_NE(screen, "") << tmux.screen();
  std::printf("the notice showed %.2f s after the service went away\n",
              std::chrono::duration<double>(SteadyClock::now() - away).count());
  EXPECT_NE(screen.find("Thor 算力舱 B"), std::string::npos) << "the bars stay: " << screen;

  // Back on the same port: the bars again, and the notice gone.
  http = std::make_unique<testing::TestServer>(
      service->Handler(), [this](const http::Request& req) { return service->isQuick(req); },
      transportLimits(testing::quickTimings()), port);
  screen = screenWithout(tmux, notice, 30s);
  EXPECT_EQ(screen.find(notice), std::string::npos) << screen;
  EXPECT_NE(screen.find("Thor 算力舱 B"), std::string::npos) << screen;
}

TEST_F(Vela38Test, ARefusedDeploymentEndsNonZeroWithTheServicesWords) {
  auto refusal = testing::httpRequest("POST", http->url("/api/v1/deployments"),
                                      R"({"serialNumber":"NO-SUCH-POD"})",
                                      {"Content-Type: application/json", "X-QV-User-ID: demo"});
  ASSERT_GE(refusal.status, 400);
  const std::string words = json::parse(refusal.body).value()["error"];

  testing::ChildProcess proc(client({"deploy", "NO-SUCH-POD"}));
  auto status = proc.waitExit(60s);
  ASSERT_TRUE(status);
  EXPECT_NE(*status, 0);
  EXPECT_NE(proc.stderrText().find(words), std::string::npos) << proc.stderrText();
}

}  // namespace
}  // namespace dsx
