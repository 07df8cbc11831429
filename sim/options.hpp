// The hostbridge-sim command line.
#pragma once

#include <string>
#include <vector>

#include "core/error.hpp"
#include "sim/simulator.hpp"

namespace dsx::sim {

struct Options {
  // Below Linux's ephemeral ports (32768-60999), which the system hands out to outgoing
  // connections and to programs that ask for any free port.
  std::string listen = "127.0.0.1:30794";
  std::string scenario;  // empty: the built-in default scenario
  std::string drive = "sim-drive";
  double speed = 1;
  bool fresh = false;  // start from the scenario, not from the world kept beside the drive
  // Where the pods' addresses go (pod_network.hpp): "auto" (from the listen port), "scenario"
  // (as the scenario writes them) or a network 127.B.C.0/24.
  std::string podNetwork = "auto";
  // The model-store screens' service (its address) and user.
  std::string serviceURL = "http://127.0.0.1:8080";
  std::string user = "demo";
  bool help = false;
};

// Parses -listen HOST:PORT, -scenario FILE, -drive DIR, -speed FACTOR, -pod-network NET,
// -service-url URL, -user ID, -fresh and -h ("-opt value", "-opt=value", or with "--"). Errors name
// the offending option.
Result<Options> parseOptions(const std::vector<std::string>& args);

// Splits "host:port" (IPv6 hosts in brackets) into a simulator configuration.
Result<SimulatorConfig> listenConfig(const std::string& listen);

// The configuration the options ask for: listen address, drive, speed, kept world, pod network,
// screens.
Result<SimulatorConfig> simulatorConfig(const Options& options);

std::string usage();

}  // namespace dsx::sim
