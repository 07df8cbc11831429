// vela38, the terminal client, run as a process against the service and the host-bridge
// simulator: under tmux (a real terminal) a deployment draws a moving bar and ends with 0; a
// deployment the service refuses ends non-zero with the service's own words.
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

// What a shell command prints on its standard output.
std::string output(const std::string& command) {
  std::string out;
  if (FILE* p = ::popen(command.c_str(), "r")) {
    char buf[4096];
    while (size_t n = std::fread(buf, 1, sizeof buf, p))
      out.append(buf, n);
    ::pclose(p);
  }
  return out;
}

struct Vela38Test : ::testing::Test, testing::ServiceWithSimulator {
  void SetUp() override {
    sim::Scenario sc = sim::defaultScenario();
    int n = 1;
    for (auto& pod : sc.Users[0].Pods) {
      pod.IP = testing::processLoopback(n++);
      if (pod.SerialNumber == "THOR-SIM-0002") testing::installModel(pod);
    }
    start(std::move(sc), testing::quickTimings(), /*speed=*/20);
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
  const std::string tmux = "tmux -L vela38-test-" + std::to_string(::getpid());
  const std::string exitFile = scratch.path() + "/exit";
  std::string command;
  for (const auto& a : client({"deploy", "THOR-SIM-0002"}))
    command += "'" + a + "' ";
  command += "; echo \\$? > " + exitFile + "; sleep 60";
  ASSERT_EQ(
      std::system((tmux + " new-session -d -s main -x 150 -y 10 \"" + command + "\"").c_str()), 0);

  // The bar's percentages as the screen shows them, until the client has ended.
  const std::regex barLine(R"(\[[#-]+\] +(\d+)%)");
  std::set<int> percentages;
  std::string screen;
  for (auto until = SteadyClock::now() + 120s;
       SteadyClock::now() < until && !std::ifstream(exitFile).good();
       std::this_thread::sleep_for(20ms)) {
    screen = output(tmux + " capture-pane -p -t main");
    std::smatch m;
    if (std::regex_search(screen, m, barLine)) percentages.insert(std::stoi(m[1]));
  }
  screen = output(tmux + " capture-pane -p -t main");
  (void)std::system((tmux + " kill-server").c_str());

  EXPECT_EQ(testing::readFile(exitFile), "0\n") << screen;
  EXPECT_GE(percentages.size(), 3u) << screen;
  EXPECT_NE(screen.find("100%"), std::string::npos) << screen;
  EXPECT_NE(screen.find("Thor 算力舱 B"), std::string::npos) << screen;
  // Where it stands in words, not the service's stage vocabulary.
  EXPECT_NE(screen.find("已部署"), std::string::npos) << screen;
  for (const char* word : {"succeeded", "health_check", "transferring", "ready"})
    EXPECT_EQ(screen.find(word), std::string::npos) << word << " in " << screen;
  // Drawn in place: one bar, not a line per change.
  EXPECT_EQ(std::count(screen.begin(), screen.end(), '%'), 1) << screen;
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
