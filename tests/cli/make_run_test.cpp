// make run's script (scripts/run.sh) with ports of its own: what to try comes after both programs
// said where they listen, the client commands it prints reach the service it started, Ctrl-C
// stops both and ends the script with status 0, and two of them side by side (as in two clones)
// each deploy and answer their own chat request, and one on ports in use starts nothing. On the
// Makefile's default ports: the simulator's lies below the ports the system hands out, and its
// pods' network follows it.
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <future>
#include <regex>
#include <sstream>
#include <thread>

#include "e2e/e2e_support.hpp"
#include "sim/state_file.hpp"
#include "support/test_support.hpp"

namespace dsx {
namespace make_run {

using namespace std::chrono_literals;

// scripts/run.sh started in a folder of its own, with its ports (simPort 0: a free one), until
// destroyed; what it prints, standard error included, goes to a file. world, when given, is the
// simulator's world as an earlier make run in that folder would have kept it.
class MakeRun {
 public:
  explicit MakeRun(int speed = 1, const std::optional<sim::Scenario>& world = std::nullopt,
                   uint16_t simPort = 0)
      : port_(testing::freePort()), simPort_(simPort != 0 ? simPort : testing::freePort()) {
    if (world) {
      std::filesystem::create_directories(work_.path() + "/.run");
      EXPECT_TRUE(sim::writeStateFile(work_.path() + "/.run/drive.state.json", *world));
    }
    const std::string build = std::filesystem::path(VELA38_BINARY).parent_path();
    run_ = std::make_unique<testing::ChildProcess>(std::vector<std::string>{
        "/bin/bash", "-c",
        "cd '" + work_.path() + "' && exec bash '" DSX_RUN_SCRIPT "' '" + build + "' " +
            std::to_string(port_) + " " + std::to_string(simPort_) + " " + std::to_string(speed) +
            " > '" + work_.path() + "/printed' 2>&1"});
  }

  // Waits for the script's last printed line and the service's port; the printed text.
  std::string started() {
    std::string text;
    for (auto until = SteadyClock::now() + 30s;
         SteadyClock::now() < until && text.find("Ctrl-C stops both.") == std::string::npos;
         std::this_thread::sleep_for(50ms)) {
      text = testing::readFile(work_.path() + "/printed");
    }
    EXPECT_NE(text.find("Ctrl-C stops both."), std::string::npos) << text << run_->stderrText();
    EXPECT_TRUE(testing::waitForPort(port_, 30s));
    return text;
  }
  // The printed command that holds marker, with what precedes it on its line, as a user would
  // copy it, and the lines that continue it (ending in "\").
  static std::string command(const std::string& text, const std::string& marker) {
    const size_t at = text.find(marker);
    if (at == std::string::npos) return "";
    size_t start = text.find_first_not_of(' ', text.rfind('\n', at) + 1);
    size_t end = text.find('\n', at);
    while (end != std::string::npos && end > 0 && text[end - 1] == '\\')
      end = text.find('\n', end + 1);
    return text.substr(start, end - start);
  }

  uint16_t port() const { return port_; }
  uint16_t simPort() const { return simPort_; }
  std::string simURL() const { return "http://127.0.0.1:" + std::to_string(simPort_); }
  testing::ChildProcess& process() { return *run_; }

 private:
  testing::TempDir work_;
  uint16_t port_;
  uint16_t simPort_;
  std::unique_ptr<testing::ChildProcess> run_;
};

TEST(MakeRun, SaysWhatToTryOnceBothListenWithCommandsForItsPorts) {
  MakeRun run;
  const std::string text = run.started();
  // What to try comes after both said where they listen.
  const size_t tryAt = text.find("Try:");
  for (const std::string& said :
       {"hostbridge-sim listening on http://127.0.0.1:" + std::to_string(run.simPort()),
        "Vela DSX listening on :" + std::to_string(run.port())}) {
    const size_t at = text.find(said);
    EXPECT_NE(at, std::string::npos) << said << " in " << text;
    EXPECT_LT(at, tryAt) << said << " after what to try: " << text;
  }
  // No -scenario: the simulator names its world.
  EXPECT_NE(text.find("the built-in world (user demo: THOR-SIM-0001, THOR-SIM-0002, "
                      "THOR-SIM-0003, ORIN-SIM-0001), kept in "),
            std::string::npos)
      << text;
  std::string client = MakeRun::command(text, " deploy THOR-SIM-0002");
  ASSERT_FALSE(client.empty()) << text;
  client.resize(client.find(" deploy THOR-SIM-0002"));
  EXPECT_NE(client.find("--url http://127.0.0.1:" + std::to_string(run.port())), std::string::npos)
      << client;
  int status = -1;
  const std::string devices = testing::commandOutput(client + " devices 2>&1", &status);
  EXPECT_EQ(status, 0) << devices;
  EXPECT_NE(devices.find("THOR-SIM-0002"), std::string::npos) << devices;

  run.process().signal(SIGINT);
  EXPECT_EQ(run.process().waitExit(30s), 0) << "Ctrl-C is a clean stop";
  EXPECT_FALSE(testing::waitForPort(run.port(), 100ms)) << "the service still listens";
  EXPECT_FALSE(testing::waitForPort(run.simPort(), 100ms)) << "the simulator still listens";
}

// A make run on ports an earlier one holds starts nothing: before the banner, in one line, it
// names each port in use and what to run instead, and ends non-zero; the earlier one goes on.
TEST(MakeRun, PortsInUseAreNamedBeforeAnythingStarts) {
  MakeRun first;
  first.started();
  const uint16_t port = first.port(), simPort = first.simPort(), free = testing::freePort();
  const std::string servicePort = std::to_string(port) + " (PORT, the service)";
  const std::string simulatorPort = std::to_string(simPort) + " (SIM_PORT, the simulator)";
  const struct {
    uint16_t port, simPort;
    std::string said;
  } cases[] = {
      {port, simPort, "ports " + servicePort + " and " + simulatorPort + " are in use"},
      {port, free, "port " + servicePort + " is in use"},
      {free, simPort, "port " + simulatorPort + " is in use"},
  };
  const std::string build = std::filesystem::path(VELA38_BINARY).parent_path();
  testing::TempDir work;
  for (const auto& c : cases) {
    int status = -1;
    const std::string printed = testing::commandOutput(
        "cd '" + work.path() + "' && timeout 60 bash '" DSX_RUN_SCRIPT "' '" + build + "' " +
            std::to_string(c.port) + " " + std::to_string(c.simPort) + " 1 2>&1",
        &status);
    EXPECT_EQ(status, 1) << printed;
    EXPECT_EQ(std::count(printed.begin(), printed.end(), '\n'), 1) << printed;
    EXPECT_NE(printed.find(c.said), std::string::npos) << printed;
    // What to run instead: the free port kept, a taken one replaced by one that is not taken.
    std::smatch m;
    ASSERT_TRUE(std::regex_search(printed, m, std::regex(R"(make run PORT=(\d+) SIM_PORT=(\d+))")))
        << printed;
    const int newPort = std::stoi(m[1]), newSimPort = std::stoi(m[2]);
    EXPECT_EQ(newPort == c.port, c.port == free) << printed;
    EXPECT_EQ(newSimPort == c.simPort, c.simPort == free) << printed;
    for (int p : {newPort, newSimPort}) {
      EXPECT_NE(p, port) << printed;
      EXPECT_NE(p, simPort) << printed;
    }
    EXPECT_NE(newPort, newSimPort) << printed;
  }
  EXPECT_FALSE(std::filesystem::exists(work.path() + "/.run")) << "something was started";
  EXPECT_EQ(
      testing::httpRequest("GET", "http://127.0.0.1:" + std::to_string(port) + "/api/v1/health")
          .status,
      200);
  first.process().signal(SIGINT);
  EXPECT_EQ(first.process().waitExit(30s), 0);
}

// The ports the Makefile gives the script when none is named. Ports from the system's range
// (/proc/sys/net/ipv4/ip_local_port_range) are handed out to outgoing connections and to
// programs that ask for any port, so a default there is taken now and then when make run starts.
TEST(MakeRun, DefaultPortsLieBelowTheSystemsRangeAndThePodsFollowThem) {
  const std::string source = std::filesystem::path(DSX_RUN_SCRIPT).parent_path().parent_path();
  const std::string dry = testing::commandOutput("make -n -C '" + source + "' run 2>&1");
  std::smatch m;
  ASSERT_TRUE(
      std::regex_search(dry, m, std::regex(R"(scripts/run\.sh build/release (\d+) (\d+) 1)")))
      << dry;
  const int port = std::stoi(m[1]), simPort = std::stoi(m[2]);
  int systemLow = 0;
  std::istringstream(testing::readFile("/proc/sys/net/ipv4/ip_local_port_range")) >> systemLow;
  ASSERT_GT(systemLow, 0);
  EXPECT_LT(port, systemLow);
  EXPECT_LT(simPort, systemLow);
  // hostbridge-sim started by hand listens there too.
  const std::string usage = testing::commandOutput(SIM_BINARY " -h 2>&1");
  EXPECT_NE(usage.find("(default 127.0.0.1:" + std::to_string(simPort) + ")"), std::string::npos)
      << usage;

  if (testing::waitForPort(uint16_t(simPort), 100ms))
    GTEST_SKIP() << "port " << simPort << " is taken (another make run?)";
  MakeRun run(1, std::nullopt, uint16_t(simPort));
  const std::string text = run.started();
  EXPECT_NE(text.find("hostbridge-sim:  http://127.0.0.1:" + std::to_string(simPort) + "/"),
            std::string::npos)
      << text;
  // THOR-SIM-0002 where the chat request make run printed looks for it: in this port's network.
  const std::string address =
      "127." + std::to_string(simPort / 256) + "." + std::to_string(simPort % 256) + ".12";
  EXPECT_NE(MakeRun::command(text, "/v1/chat/completions").find("http://" + address + ":8005/"),
            std::string::npos)
      << text;
  auto devices = testing::httpRequest(
      "GET", "http://127.0.0.1:" + std::to_string(run.port()) + "/api/v1/devices");
  EXPECT_NE(devices.body.find(R"("ip":")" + address + R"(")"), std::string::npos) << devices.body;
  run.process().signal(SIGINT);
  EXPECT_EQ(run.process().waitExit(30s), 0);
  EXPECT_FALSE(testing::waitForPort(uint16_t(simPort), 100ms)) << "the simulator still listens";
}

// Two make runs on different ports: each simulator gives THOR-SIM-0002 an address of its own,
// so each deployment's model answers the chat request make run printed for it, and no request
// reaches the other. (The pods hold the model's weights already, so that only its small files
// move.)
TEST(MakeRun, TwoSideBySideEachAnswerTheirOwnChatRequest) {
  sim::Scenario world = sim::defaultScenario();
  testing::installWeightFiles(world.Users[0].Pods[1]);
  MakeRun a(200, world), b(200, world);
  MakeRun* runs[] = {&a, &b};
  std::string texts[2];
  for (int i = 0; i < 2; ++i)
    texts[i] = runs[i]->started();

  // Both deploy at once, as printed.
  std::future<std::pair<int, std::string>> deploys[2];
  for (int i = 0; i < 2; ++i) {
    std::string deploy = MakeRun::command(texts[i], " deploy THOR-SIM-0002");
    ASSERT_FALSE(deploy.empty()) << texts[i];
    deploy.resize(deploy.find(" deploy THOR-SIM-0002") + std::strlen(" deploy THOR-SIM-0002"));
    deploys[i] = std::async(std::launch::async, [deploy] {
      int status = -1;
      std::string out = testing::commandOutput(deploy + " 2>&1", &status);
      return std::make_pair(status, out);
    });
  }
  for (auto& d : deploys) {
    ASSERT_EQ(d.wait_for(180s), std::future_status::ready);
    auto [status, out] = d.get();
    EXPECT_EQ(status, 0) << out;
  }

  for (int i = 0; i < 2; ++i) {
    const uint16_t simPort = runs[i]->simPort();
    const std::string address =
        "127." + std::to_string(simPort / 256) + "." + std::to_string(simPort % 256) + ".12:8005";
    const std::string chat = MakeRun::command(texts[i], "/v1/chat/completions");
    ASSERT_NE(chat.find("curl http://" + address + "/v1/chat/completions"), std::string::npos)
        << texts[i];
    int status = -1;
    const std::string answer = testing::commandOutput(chat + " -sS", &status);
    EXPECT_EQ(status, 0) << answer;
    EXPECT_NE(answer.find("Hello from the simulated Vela 3.8 27B."), std::string::npos) << answer;
  }
  // Each simulator's endpoint received its own chat request, and only that one.
  for (int i = 0; i < 2; ++i) {
    const uint16_t simPort = runs[i]->simPort();
    auto state = json::parse(testing::httpRequest("GET", runs[i]->simURL() + "/sim/v1/state").body);
    ASSERT_TRUE(state);
    std::vector<std::string> chats;
    for (const auto& r : (*state)["modelRequests"]) {
      if (r["path"] == "/v1/chat/completions") chats.push_back(r["endpoint"].get<std::string>());
    }
    EXPECT_EQ(chats, std::vector<std::string>{"127." + std::to_string(simPort / 256) + "." +
                                              std::to_string(simPort % 256) + ".12:8005"});
    EXPECT_TRUE((*state)["modelEndpointErrors"].empty()) << (*state)["modelEndpointErrors"];
  }
  for (auto* run : runs) {
    run->process().signal(SIGINT);
    EXPECT_EQ(run->process().waitExit(30s), 0);
  }
}

}  // namespace make_run
}  // namespace dsx
