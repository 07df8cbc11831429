// vela38, the terminal client, run as a process against the service and the host-bridge
// simulator: under tmux (a real terminal) a deployment draws a bar with the time left that only
// moves forward and ends with 0, and so does the start of a stopped one; a transfer that stalls is
// said on the screen until bytes flow again; while the service is away the screen says so and goes
// back to the bars when it answers; a deployment the service refuses ends non-zero with the
// service's own words; check says whether the model fits a pod and what would have to stop.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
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
  // A server of its own each time: one being killed may still answer for a moment.
  static inline int made_ = 0;
  const std::string tmux_ =
      "tmux -L vela38-test-" + std::to_string(::getpid()) + "-" + std::to_string(++made_);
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

// The bar's percentages on the screen, in the order they were drawn, until the command run there
// has written its exit status to exitFile (at most `limit`); the last screen.
std::string followBar(const Tmux& tmux, const std::string& exitFile, SteadyClock::duration limit,
                      std::vector<int>& percentages, bool* timeLeftShown = nullptr) {
  const std::regex barLine(R"(\[[#-]+\] +(\d+)%)");
  std::string screen;
  for (auto until = SteadyClock::now() + limit; SteadyClock::now() < until;
       std::this_thread::sleep_for(20ms)) {
    const bool ended = std::ifstream(exitFile).good();
    screen = tmux.screen();  // after the exit status: the command's last screen
    std::smatch m;
    if (std::regex_search(screen, m, barLine) &&
        (percentages.empty() || percentages.back() != std::stoi(m[1])))
      percentages.push_back(std::stoi(m[1]));
    if (timeLeftShown) *timeLeftShown = *timeLeftShown || screen.find("还需") != std::string::npos;
    if (ended) break;
  }
  return screen;
}

struct Vela38Test : ::testing::Test, testing::ServiceWithSimulator {
  void SetUp() override { begin(/*modelOnPod=*/true, testing::quickTimings()); }
  void begin(bool modelOnPod, const Timings& timings,
             const std::function<void(sim::Scenario&)>& alter = nullptr) {
    sim::Scenario sc = sim::defaultScenario();
    if (alter) alter(sc);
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
  // The client's command line for a shell.
  std::string command(const std::vector<std::string>& args) {
    std::string line;
    for (const auto& a : client(args))
      line += "'" + a + "' ";
    return line;
  }
  // Runs the client with args in a terminal until it ends: its screen and exit status.
  std::pair<std::string, std::string> onTerminal(const std::vector<std::string>& args) {
    const std::string exitFile = scratch.path() + "/exit-" + std::to_string(++runs);
    Tmux tmux(command(args) + "; echo \\$? > " + exitFile + "; sleep 60");
    std::vector<int> unused;
    std::string screen = followBar(tmux, exitFile, 60s, unused);
    return {screen, testing::readFile(exitFile)};
  }
  // The record's status once it is `status` (at most 60 s); the last status seen.
  std::string awaitStatus(const std::string& id, const std::string& status) {
    std::string now;
    for (auto until = SteadyClock::now() + 60s; SteadyClock::now() < until && now != status;
         std::this_thread::sleep_for(50ms)) {
      now = testing::parsed(get("/api/v1/deployments/" + id, "demo")).value("status", "");
    }
    return now;
  }
  int runs = 0;
  testing::ScopedEnv driveMount{"VELA_NETWORK_DRIVE_MOUNT", drive.path().c_str()};
  testing::TempDir scratch;
};

TEST_F(Vela38Test, DeployOnATerminalDrawsAMovingBarAndEndsWithZero) {
  const std::string exitFile = scratch.path() + "/exit";
  Tmux tmux(command({"deploy", "THOR-SIM-0002"}) + "; echo \\$? > " + exitFile + "; sleep 60");
  std::vector<int> percentages;
  bool timeLeftShown = false;
  std::string screen = followBar(tmux, exitFile, 120s, percentages, &timeLeftShown);

  EXPECT_EQ(testing::readFile(exitFile), "0\n") << screen;
  EXPECT_GE(percentages.size(), 3u) << screen;
  EXPECT_TRUE(std::is_sorted(percentages.begin(), percentages.end()))
      << ::testing::PrintToString(percentages);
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
  const std::string address = "http://" + testing::processLoopback(2) + ":8005/v1  API 密钥 pebble";
  EXPECT_NE(screen.find(address), std::string::npos) << screen;

  // list and devices: columns with headers; the succeeded deployment with its pod's name, its
  // address and key; a rename shows in the list.
  auto run = [this](const std::vector<std::string>& args) {
    return testing::commandOutput(command(args));
  };
  const std::regex row(R"(\n[0-9a-f]{24}  THOR-SIM-0002 +(.+?) +已部署 +100%  )");
  std::string list = run({"list"});
  EXPECT_TRUE(std::regex_search(list, std::regex("^编号 +序列号 +名称 +状态 +进度  消息\n")))
      << list;
  EXPECT_NE(list.find(address), std::string::npos) << list;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(list, m, row)) << list;
  EXPECT_EQ(m[1], "Thor 算力舱 B") << list;
  const std::string id = list.substr(size_t(m.position(0)) + 1, 24);
  run({"rename", id, "书房的算力舱"});
  list = run({"list"});
  ASSERT_TRUE(std::regex_search(list, m, row)) << list;
  EXPECT_EQ(m[1], "书房的算力舱") << list;
  const std::string devices = run({"devices"});
  EXPECT_TRUE(std::regex_search(devices, std::regex("^序列号 +名称 +型号 +状态 +模型文件\n")))
      << devices;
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
  Tmux tmux(command({"deploy", "THOR-SIM-0002"}) + "; sleep 60");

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
  Tmux tmux(command({"watch"}));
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

TEST_F(Vela38Test, StartFollowsTheRestartToItsEndUnlessToldNotToWait) {
  auto created = testing::httpRequest("POST", http->url("/api/v1/deployments"),
                                      R"({"serialNumber":"THOR-SIM-0002"})",
                                      {"Content-Type: application/json", "X-QV-User-ID: demo"});
  ASSERT_EQ(created.status, 202) << created.body;
  const std::string id = testing::parsed(created)["id"];
  ASSERT_EQ(awaitStatus(id, "succeeded"), "succeeded");
  auto stop = [&] {
    auto stopped = testing::httpRequest("POST", http->url("/api/v1/deployments/" + id + "/stop"),
                                        "", {"X-QV-User-ID: demo"});
    ASSERT_EQ(stopped.status, 200) << stopped.body;
    ASSERT_EQ(awaitStatus(id, "stopped"), "stopped");
  };

  // --no-wait: back at once with the record starting.
  stop();
  int status = -1;
  const std::string started = testing::commandOutput(command({"start", id, "--no-wait"}), &status);
  EXPECT_EQ(status, 0) << started;
  EXPECT_NE(started.find("启动中"), std::string::npos) << started;
  ASSERT_EQ(awaitStatus(id, "succeeded"), "succeeded");

  // Otherwise a bar that only moves forward, to the end: where the model answers, and 0.
  stop();
  const std::string exitFile = scratch.path() + "/exit";
  Tmux tmux(command({"start", id}) + "; echo \\$? > " + exitFile + "; sleep 60");
  std::vector<int> percentages;
  const std::string screen = followBar(tmux, exitFile, 90s, percentages);
  EXPECT_EQ(testing::readFile(exitFile), "0\n") << screen;
  EXPECT_TRUE(std::is_sorted(percentages.begin(), percentages.end()))
      << ::testing::PrintToString(percentages);
  ASSERT_FALSE(percentages.empty()) << screen;
  EXPECT_EQ(percentages.back(), 100) << screen;
  EXPECT_NE(screen.find("已部署"), std::string::npos) << screen;
  EXPECT_NE(screen.find(id + "  http://" + testing::processLoopback(2) + ":8005/v1"),
            std::string::npos)
      << screen;
}

// THOR-SIM-0001's Ollama model takes 60 of its 128 GiB, more than the model leaves free.
struct Vela38BusyPodTest : Vela38Test {
  void SetUp() override {
    begin(/*modelOnPod=*/true, testing::quickTimings(), [](sim::Scenario& sc) {
      sc.Users[0].Pods[0].Ollama[0].MemoryUsage = uint64_t(60 * testing::GiB);
    });
  }
};

TEST_F(Vela38BusyPodTest, CheckSaysWhetherTheModelFitsAndWhatWouldHaveToStop) {
  struct Case {
    std::vector<std::string> args;
    const char* exitStatus;
    std::vector<std::string> said;
  } cases[] = {
      {{"check", "THOR-SIM-0002"},
       "0\n",
       {"THOR-SIM-0002：可以部署", "上下文 65536 个 token：最多同时处理 8 个请求", "所需内存：",
        "可用内存：", "部署后剩余："}},
      {{"check", "THOR-SIM-0001"},
       "1\n",
       {"THOR-SIM-0001：停止以下服务后即可部署：", "--stop-protected com.hbxapp.ollama",
        "停止后可释放：", "尚缺："}},
      {{"check", "THOR-SIM-0002", "--context", "131072", "--concurrency", "4"},
       "1\n",
       {"THOR-SIM-0002：无法同时处理 4 个请求", "上下文 131072 个 token：最多同时处理 1 个请求"}},
      {{"check", "THOR-SIM-0003"}, "1\n", {"THOR-SIM-0003：无法判断"}},
  };
  for (const auto& c : cases) {
    auto [screen, exitStatus] = onTerminal(c.args);
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(exitStatus, c.exitStatus) << screen;
    for (const auto& words : c.said)
      EXPECT_NE(screen.find(words), std::string::npos) << words << " in " << screen;
  }
}

}  // namespace
}  // namespace dsx
