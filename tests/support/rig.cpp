/*
 * Brings up a chain, simulator, service, HTTP transport, in which each part needs the one before,
 * and takes it down in reverse. startService() keeps its arguments in members so that a restart
 * can repeat them. A failed step returns an error and leaves the parts already running for stop()
 * to end.
 */
#include "support/rig.hpp"

#include <stdexcept>
#include <thread>

namespace dsx::testing {

Status Rig::start(sim::Scenario scenario, sim::SimulatorConfig config, std::string dataDir,
                  Timings timings) {
  auto started = sim::Simulator::start(std::move(scenario), config);
  if (!started) return fail(Error::wrap("start the simulator: ", started.error()));
  simulator = std::move(*started);
  config_ = std::move(config);
  // The port really bound is pinned, so restartSimulator() comes back at the address in
  // backendURL_.
  config_.port = simulator->port();
  return startService(simulator->url(), std::move(dataDir), timings);
}

Status Rig::startService(std::string backendURL, std::string dataDir, Timings timings) {
  backendURL_ = std::move(backendURL);
  dataDir_ = std::move(dataDir);
  timings_ = timings;
  auto made = NewServer(backendURL_, dataDir_, timings_);
  if (!made) return fail(Error::wrap("start the service: ", made.error()));
  service = std::move(*made);
  try {
    // The predicate holds a bare pointer to the service, hence stopService() ends http first.
    http = std::make_unique<TestServer>(
        service->Handler(),
        [s = service.get()](const http::Request& req) { return s->isQuick(req); },
        transportLimits(timings_));
  } catch (const std::runtime_error& e) {
    return fail(std::string("serve the service: ") + e.what());
  }
  return {};
}

Status Rig::restartService() {
  stopService();
  return startService(backendURL_, dataDir_, timings_);
}

Status Rig::restartSimulator(SteadyClock::duration away) {
  simulator->close();  // the world as it stood when the host bridge stopped answering
  sim::Scenario world = simulator->world().snapshot().world;
  simulator.reset();
  std::this_thread::sleep_for(away);
  // The pause is the loop's step, so the first try comes at once; on giving up, simulator stays
  // null.
  for (auto until = SteadyClock::now() + std::chrono::seconds(10);;
       std::this_thread::sleep_for(std::chrono::milliseconds(100))) {
    auto started = sim::Simulator::start(world, config_);
    if (started) {
      simulator = std::move(*started);
      return {};
    }
    if (SteadyClock::now() >= until) {
      return fail(Error::wrap("start the simulator again: ", started.error()));
    }
  }
}

void Rig::stopService() {
  http.reset();
  if (service) service->Close();
  service.reset();
}

void Rig::stop() {
  stopService();
  simulator.reset();
}

}  // namespace dsx::testing
