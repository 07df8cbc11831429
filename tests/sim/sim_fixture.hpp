// A simulator on loopback with a temporary network drive, and the service's own host-bridge
// client to talk to it.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <optional>
#include <string>

#include "core/json.hpp"
#include "dsx/hostbridge/host_client.hpp"
#include "dsx/hostbridge/wire.hpp"
#include "sim/simulator.hpp"
#include "support/test_support.hpp"

namespace dsx::sim {

// User "demo" with an online Thor (20 GiB Ollama model), an offline Thor and an Orin. Each
// call picks fresh loopback addresses, 127.A.B.C with A and B from the process id and C counting
// calls, so model endpoints of different tests never meet, also when tests run in parallel
// processes.
inline Scenario testScenario() {
  static std::atomic<int> next{0};
  static const int pid = int(::getpid());
  int n = next++ % 80;
  auto ip = [n](int host) {
    return "127." + std::to_string(128 + (pid >> 8) % 128) + "." + std::to_string(pid & 0xff) +
           "." + std::to_string(n * 3 + host);
  };
  Scenario s = defaultScenario();
  auto& pods = s.Users[0].Pods;
  pods.erase(pods.begin() + 1);  // one online Thor is enough
  pods[0].SerialNumber = "T1";
  pods[0].IP = ip(1);
  pods[1].SerialNumber = "T2";
  pods[1].IP = ip(2);
  pods[2].SerialNumber = "O1";
  pods[2].IP = ip(3);
  return s;
}

// testScenario with every job phase and start-up stage lasting one simulated second, and
// transfers of bytes taking one second too: at speed 10 each phase lasts 100 ms of real time,
// long enough for a test that polls to see every one of them even on a busy machine.
inline Scenario pacedScenario(int64_t downloadBytes, int64_t transferBytes) {
  Scenario s = testScenario();
  auto& t = s.Timings;
  t.QueuedSeconds = t.CheckingSeconds = t.VerifyingSeconds = t.ImageLoadSeconds = 1;
  t.StartingSeconds = t.LoadingWeightsSeconds = t.InitializingKVSeconds = 1;
  t.CompilingKernelsSeconds = t.HealthCheckSeconds = 1;
  t.DownloadBytesPerSecond = std::max<int64_t>(downloadBytes, 1);
  t.TransferBytesPerSecond = std::max<int64_t>(transferBytes, 1);
  return s;
}
inline constexpr double kPacedSpeed = 10;

class SimTest : public ::testing::Test {
 protected:
  void start(Scenario s = testScenario(), double speed = 200) {
    auto started = Simulator::start(std::move(s), {.drive = drive.path(), .speed = speed});
    ASSERT_TRUE(started) << started.error().text();
    sim = std::move(*started);
    host = std::make_unique<HostBridge>(sim->url(), timings);
  }

  // One host call with the JSON conventions of the service's client.
  http::ClientResponse call(const std::string& method, const std::string& path,
                            const std::optional<json::Value>& body = std::nullopt,
                            const std::string& user = "demo") {
    auto res = host->doJSONWithClient(Context(), nullptr, method, host->hostPath(path), body, user);
    EXPECT_TRUE(res) << method << " " << path << ": " << (res ? "" : res.error().text());
    return res ? *res : http::ClientResponse{};
  }
  template <class T>
  static T decoded(const http::ClientResponse& res) {
    T out{};
    auto st = json::decodeFirst(res.body, out, json::Mode::Lenient);
    EXPECT_TRUE(st) << res.body;
    return out;
  }
  // The text of the error body's key.
  static std::string errorText(const http::ClientResponse& res, const std::string& key = "detail") {
    auto v = json::parse(res.body);
    return v && v->contains(key) ? (*v)[key].get<std::string>() : std::string();
  }

  testing::TempDir drive;
  Timings timings;
  std::unique_ptr<Simulator> sim;
  std::unique_ptr<HostBridge> host;
};

}  // namespace dsx::sim
