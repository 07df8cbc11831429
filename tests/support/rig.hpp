// Rig: the host-bridge simulator, the service pointed at it and a thread serving the service's
// HTTP on loopback, all in this process; what the end-to-end tests and the benchmarks run on.
//
// The parts are public so a test can reach into each (the simulator's faults, the service's
// records, the served URL) and may replace one itself; stop() ends whatever is there.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "dsx/server.hpp"
#include "sim/simulator.hpp"
#include "support/test_server.hpp"

namespace dsx::testing {

struct Rig {
  std::unique_ptr<sim::Simulator> simulator;
  std::unique_ptr<Server> service;
  std::unique_ptr<TestServer> http;  // serves service on 127.0.0.1 at a free port

  Rig() = default;
  Rig(const Rig&) = delete;
  Rig& operator=(const Rig&) = delete;
  ~Rig() { stop(); }

  // Starts the simulator with scenario and config, then the service on dataDir pointed at it.
  Status start(sim::Scenario scenario, sim::SimulatorConfig config, std::string dataDir,
               Timings timings = {});
  // Starts the service alone on dataDir, pointed at backendURL (a simulator of the caller's, or
  // none at all).
  Status startService(std::string backendURL, std::string dataDir, Timings timings = {});
  // The service shut down (stopService) and started again on the same data, timings and host.
  Status restartService();
  // The simulator stopped, its world kept as it stood then, away waited, and started again on
  // the same port and drive (tried for up to 10 s while the old listener lets the port go).
  Status restartSimulator(SteadyClock::duration away);
  // Ends the transport, then the service (as on SIGTERM), leaving the simulator running.
  void stopService();
  // Ends the transport, then the service, then the simulator; also on destruction.
  void stop();

  std::string url(std::string_view path = "") const { return http->url(std::string(path)); }

 private:
  std::string backendURL_;
  std::string dataDir_;
  Timings timings_;
  sim::SimulatorConfig config_;
};

}  // namespace dsx::testing
