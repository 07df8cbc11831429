/*
 * Turns the command line into a simulator configuration in two steps. parseOptions walks the
 * arguments, checks the values one by one and keeps them in an Options; simulatorConfig later
 * parses the listen address and pod network from that text again and fills a SimulatorConfig. Both
 * go through listenConfig, so an address accepted by the first step parses the same way in the
 * second.
 */
#include "sim/options.hpp"

#include <charconv>
#include <cmath>

#include "core/strings.hpp"

namespace dsx::sim {

// args[0] is skipped. A repeated option overwrites the earlier value, and -h does not end the
// loop, so a bad argument after it still makes an error.
Result<Options> parseOptions(const std::vector<std::string>& args) {
  Options o;
  for (size_t i = 1; i < args.size(); ++i) {
    std::string arg = args[i];
    if (arg == "-h" || arg == "-help" || arg == "--help") {
      o.help = true;
      continue;
    }
    if (!arg.starts_with("-")) return fail("unexpected argument " + arg);
    std::string name = arg.substr(arg.starts_with("--") ? 2 : 1);
    std::string value;
    bool valued = false;
    if (auto eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
      valued = true;
    } else if (name == "listen" || name == "scenario" || name == "drive" || name == "speed" ||
               name == "pod-network" || name == "service-url" || name == "user") {
      if (i + 1 >= args.size()) return fail("option -" + name + " needs a value");
      // The next argument is taken whatever it looks like: -drive -fresh names a folder "-fresh".
      value = args[++i];
    }
    if (name == "listen") {
      if (auto c = listenConfig(value); !c) return fail(Error::wrap("-listen: ", c.error()));
      o.listen = value;
    } else if (name == "scenario") {
      if (value.empty()) return fail("-scenario: the file name is empty");
      o.scenario = value;
    } else if (name == "drive") {
      if (value.empty()) return fail("-drive: the folder name is empty");
      o.drive = value;
    } else if (name == "speed") {
      double speed = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), speed);
      // from_chars stops at the first character it cannot use, so 2x leaves end short of the text.
      // It also accepts inf and nan, and nan would pass both range comparisons, hence isfinite.
      if (ec != std::errc() || end != value.data() + value.size() || !std::isfinite(speed) ||
          speed <= 0 || speed > 1e6)
        return fail("-speed: " + value + " is not a factor above 0 (at most 1e6)");
      o.speed = speed;
    } else if (name == "pod-network") {
      // auto cannot be resolved yet, since a later -listen may still change the port.
      if (value != "auto" && value != "scenario") {
        if (auto net = parsePodNetwork(value); !net)
          return fail(Error::wrap("-pod-network: ", net.error()));
      }
      o.podNetwork = value;
    } else if (name == "service-url") {
      if (!value.starts_with("http://") && !value.starts_with("https://"))
        return fail("-service-url: " + value + " is not an http:// or https:// address");
      o.serviceURL = value;
    } else if (name == "user") {
      if (isBlank(value) || trimmed(value) != value)
        return fail("-user: the user id is blank or has surrounding blanks");
      o.user = value;
    } else if (name == "fresh") {
      // -fresh= leaves the value as empty as -fresh does; valued tells them apart.
      if (valued) return fail("option -fresh takes no value");
      o.fresh = true;
    } else {
      return fail("unknown option " + arg);
    }
  }
  return o;
}

Result<SimulatorConfig> listenConfig(const std::string& listen) {
  // Splitting at the last colon leaves an IPv6 host whole: [::1]:8080 gives ::1, once the brackets
  // are off, and 8080.
  auto colon = listen.rfind(':');
  if (colon == std::string::npos) return fail(listen + " is not HOST:PORT");
  std::string host = listen.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::string portText = listen.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // The range check must come before the narrowing below, where 65536 would become 0.
  if (ec != std::errc() || end != portText.data() + portText.size() || port > 65535)
    return fail(portText + " is not a port number");
  return SimulatorConfig{.host = host, .port = uint16_t(port)};
}

Result<SimulatorConfig> simulatorConfig(const Options& options) {
  auto config = listenConfig(options.listen);
  if (!config) return fail(config.error());
  config->drive = options.drive;
  config->speed = options.speed;
  config->keepState = true;
  config->fresh = options.fresh;
  config->screens = {.serviceURL = options.serviceURL, .user = options.user};
  if (options.podNetwork == "auto") {
    // Simulator::start places the pods before it listens, so a port the system picks for 0 would
    // be known too late.
    if (config->port == 0)
      return fail(
          "-pod-network auto takes the network from the listen port, which is 0 here; "
          "give a port or a network");
    config->podNetwork = PodNetwork::forPort(config->port);
  } else if (options.podNetwork != "scenario") {
    // For "scenario" podNetwork stays unset, and Simulator::start then skips placePods.
    auto net = parsePodNetwork(options.podNetwork);
    if (!net) return fail(Error::wrap("-pod-network: ", net.error()));
    config->podNetwork = *net;
  }
  return config;
}

std::string usage() {
  return "usage: hostbridge-sim [-listen HOST:PORT] [-scenario FILE] [-drive DIR] [-speed FACTOR]"
         " [-pod-network NET]\n"
         "                     [-service-url URL] [-user ID] [-fresh]\n"
         "  -listen    where the host bridge listens (default 127.0.0.1:30794)\n"
         "  -scenario  the simulated world as JSON (default: the built-in scenario)\n"
         "  -drive     the folder that stands for the user's network drive (default sim-drive);\n"
         "             the world is kept beside it in DIR.state.json and found there next time\n"
         "  -speed     time acceleration of every simulated duration (default 1)\n"
         "  -pod-network\n"
         "             where the pods' loopback addresses go: auto (default) 127.B.C.0/24 with\n"
         "             B.C the listen port (port / 256, port % 256), a network 127.B.C.0/24,\n"
         "             or scenario (the addresses as written)\n"
         "  -service-url\n"
         "             the service the model-store screens at /atrium/ call\n"
         "             (default http://127.0.0.1:8080)\n"
         "  -user      the user the screens act for (default demo)\n"
         "  -fresh     start from the scenario, not from the world kept in DIR.state.json\n";
}

}  // namespace dsx::sim
