// Simulator: the host-bridge stand-in as one object, for hostbridge-sim and for tests that run
// the service against it in the same process.
//
//   auto sim = sim::Simulator::start(sim::defaultScenario(),
//                                    {.drive = tempDir.path(), .speed = 100});
//   // the service's backend URL: (*sim)->url(); its network-drive mount: tempDir.path()
//
// start() listens and serves on threads of its own; a ticker keeps the simulated world moving
// (files growing on the drive, model endpoints opening and closing) even when nobody asks.
// Destroying the simulator closes everything.
//
// With keepState (hostbridge-sim sets it; tests leave it off unless they test it) the world is
// kept in the state file beside the drive (state_file.hpp): read at start, written from a
// snapshot whenever it has changed (by the ticker, so within a tick) and once more when the
// simulator is destroyed.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "core/context.hpp"
#include "core/error.hpp"
#include "http/router.hpp"
#include "http/server.hpp"
#include "sim/clock.hpp"
#include "sim/control_api.hpp"
#include "sim/faults.hpp"
#include "sim/host_api.hpp"
#include "sim/model_endpoint.hpp"
#include "sim/pod_network.hpp"
#include "sim/request_log.hpp"
#include "sim/scenario.hpp"
#include "sim/screens.hpp"
#include "sim/world.hpp"

namespace dsx::sim {

struct SimulatorConfig {
  std::string host = "127.0.0.1";
  uint16_t port = 0;  // 0: a free port
  std::string drive;  // the network-drive folder; created when missing
  double speed = 1;   // time acceleration of every simulated duration
  // Keep the world in stateFilePath(drive): start from it when it is there, and write it as the
  // world changes. A file that cannot be used is logged, kept aside as FILE.broken, and the
  // simulator starts from the scenario.
  bool keepState = false;
  bool fresh = false;  // with keepState: start from the scenario whatever the file holds
  // Places the pods' loopback addresses in this network (pod_network.hpp), the scenario's, the
  // state file's and those of a scenario put through the control API alike; none: as written.
  std::optional<PodNetwork> podNetwork;
  // The model-store screens under /atrium/ (screens.hpp): the service they call, and as whom.
  ScreensConfig screens;
};

class Simulator {
 public:
  static Result<std::unique_ptr<Simulator>> start(Scenario scenario, SimulatorConfig config);
  ~Simulator();

  // "http://host:port": the backend URL to give the service.
  std::string url() const;
  uint16_t port() const { return server_.port(); }
  const std::string& drive() const { return config_.drive; }
  // The state file the world is kept in (empty without keepState), and whether this start
  // began from it.
  const std::string& stateFile() const { return stateFile_; }
  bool restored() const { return restored_; }
  World& world() { return world_; }
  Faults& faults() { return faults_; }
  // The host calls received so far (every one, including those a fault answered or held).
  const RequestLog& requests() const { return requests_; }

  // Stops serving; wait() returns afterwards. Safe from any thread, more than once.
  void close();
  // Blocks until close(); the serving error, if serving failed.
  Status wait();

 private:
  Simulator(Scenario scenario, SimulatorConfig config);
  void servicesChanged();
  // Writes the world to the state file when it has changed since the last write. Called only
  // by start() before the threads run, by the ticker, and by the destructor after they end, so
  // writes never overlap and a newer snapshot is never overwritten by an older one.
  Status saveState();
  void reportSave(const Status& saved);
  void handle(http::Request& req, http::Response& res);

  SimulatorConfig config_;
  Clock clock_;
  World world_;
  Faults faults_;
  RequestLog requests_;
  ModelEndpoints endpoints_;
  HostAPI host_;
  ControlAPI control_;
  Screens screens_;  // before the server, whose streams may still reach its gateway
  http::Router router_;
  http::Server server_;
  Context ctx_;
  CancelFunc stop_;
  std::thread serving_;
  std::thread ticker_;
  Status served_;
  std::string stateFile_;
  bool restored_ = false;
  uint64_t savedChanges_ = 0;  // the world's change count the state file shows
  std::string saveError_;      // the last write error logged, so a lasting one is logged once
};

}  // namespace dsx::sim
