// make run's script (scripts/run.sh) with ports of its own: the client commands it prints reach
// the service it started, and Ctrl-C stops both.
#include <gtest/gtest.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <thread>

#include "support/test_support.hpp"

namespace dsx {
namespace make_run {

using namespace std::chrono_literals;

TEST(MakeRun, PrintsClientCommandsForThePortsItWasGiven) {
  testing::TempDir work;
  const std::string build = std::filesystem::path(VELA38_BINARY).parent_path();
  const uint16_t port = testing::freePort();
  const uint16_t simPort = testing::freePort();
  const std::string printed = work.path() + "/printed";
  testing::ChildProcess run({"/bin/bash", "-c",
                             "cd '" + work.path() + "' && exec bash '" DSX_RUN_SCRIPT "' '" +
                                 build + "' " + std::to_string(port) + " " +
                                 std::to_string(simPort) + " 1 > '" + printed + "'"});

  std::string text;
  for (auto until = SteadyClock::now() + 30s;
       SteadyClock::now() < until && text.find("Ctrl-C stops both.") == std::string::npos;
       std::this_thread::sleep_for(50ms)) {
    text = testing::readFile(printed);
  }
  ASSERT_NE(text.find("Ctrl-C stops both."), std::string::npos) << text << run.stderrText();
  ASSERT_TRUE(testing::waitForPort(port, 30s));

  // The printed client command, as a user would copy it, with another subcommand.
  const std::string deploy = " deploy THOR-SIM-0002";
  const size_t at = text.find(deploy);
  ASSERT_NE(at, std::string::npos) << text;
  const size_t lineStart = text.rfind('\n', at) + 1;
  std::string client = text.substr(lineStart, at - lineStart);
  EXPECT_NE(client.find("--url http://127.0.0.1:" + std::to_string(port)), std::string::npos)
      << client;
  int status = -1;
  const std::string devices = testing::commandOutput(client + " devices 2>&1", &status);
  EXPECT_EQ(status, 0) << devices;
  EXPECT_NE(devices.find("THOR-SIM-0002"), std::string::npos) << devices;

  run.signal(SIGINT);
  (void)run.waitExit(30s);  // however the script ends, both it started must have gone
  EXPECT_FALSE(testing::waitForPort(port, 100ms)) << "the service still listens after Ctrl-C";
  EXPECT_FALSE(testing::waitForPort(simPort, 100ms)) << "the simulator still listens";
}

}  // namespace make_run
}  // namespace dsx
