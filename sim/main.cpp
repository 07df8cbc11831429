// hostbridge-sim: a stand-in for the platform's host bridge, until SIGINT or SIGTERM.

#include <cstdio>
#include <iostream>
#include <sstream>

#include "core/log.hpp"
#include "core/termination.hpp"
#include "sim/options.hpp"
#include "sim/simulator.hpp"

// Exits with 2 for bad options, scenario or configuration, with 1 when starting or serving fails,
// and with 0 after help or an orderly end.
int main(int argc, char** argv) {
  using namespace dsx::sim;
  auto opts = parseOptions(std::vector<std::string>(argv, argv + argc));
  if (!opts) {
    std::cerr << "hostbridge-sim: " << opts.error().text() << "\n" << usage();
    return 2;
  }
  if (opts->help) {
    std::cerr << usage();
    return 0;
  }
  Scenario scenario = defaultScenario();
  // Where a world that is not restored comes from, for the log line.
  std::string origin = "the built-in world (";
  for (const auto& user : scenario.Users) {
    // The open bracket at the end marks the first user. Two users give "user u1: A, B; user u2:
    // C".
    origin.append(origin.ends_with("(") ? "user " : "; user ").append(user.ID).append(":");
    const char* separator = " ";
    for (const auto& pod : user.Pods) {
      origin.append(separator).append(pod.SerialNumber);
      separator = ", ";
    }
  }
  origin.append(")");
  if (!opts->scenario.empty()) {
    origin = "world from " + opts->scenario;
    auto loaded = loadScenarioFile(opts->scenario);
    if (!loaded) {
      std::cerr << "hostbridge-sim: " << loaded.error().text() << "\n";
      return 2;
    }
    scenario = std::move(*loaded);
  }

  auto config = simulatorConfig(*opts);
  if (!config) {
    std::cerr << "hostbridge-sim: " << config.error().text() << "\n" << usage();
    return 2;
  }
  // Must come before the start: new threads inherit the signal mask, so those created later do not
  // take the termination signals themselves.
  dsx::blockTerminationSignals();
  auto sim = Simulator::start(std::move(scenario), *config);
  if (!sim) {
    dsx::logLine("hostbridge-sim: " + sim.error().text());
    return 1;
  }
  // The plain pointer does not keep the simulator alive.
  dsx::onTerminationSignal([s = sim->get()] { s->close(); });
  std::ostringstream speed;
  // A stream prints 10 as "10", where std::to_string would give a double six decimals.
  speed << opts->speed;
  dsx::logLine("hostbridge-sim listening on " + (*sim)->url() + " (drive " + (*sim)->drive() +
               ", speed " + speed.str() + ", pods at " +
               (config->podNetwork ? config->podNetwork->text() : "the scenario's addresses") +
               "; " +
               ((*sim)->restored() ? "world restored from " + (*sim)->stateFile()
                                   : origin + ", kept in " + (*sim)->stateFile()) +
               ")");
  auto served = (*sim)->wait();
  // Destroys the simulator before the outcome is reported, so its destructor has run on both exit
  // paths. served is a separate value and stays usable.
  sim->reset();
  if (!served) {
    dsx::logLine("hostbridge-sim: " + served.error().text());
    return 1;
  }
  return 0;
}
