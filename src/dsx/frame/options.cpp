/*
 * Builds the service's options from environment defaults and then the command line, which wins.
 * parseOptions walks the arguments once and stops at the first problem, help request or
 * non-option; problems and help come back as a message with the usage text, and nothing is printed
 * here.
 */
#include "dsx/frame/options.hpp"

#include <charconv>
#include <cstdlib>

namespace dsx {

int portFromEnv(const std::optional<std::string>& value) {
  if (!value) return 8080;
  std::string_view s = *value;
  while (!s.empty() &&
         (s.front() == ' ' || s.front() == '\t' || s.front() == '\n' || s.front() == '\r')) {
    s.remove_prefix(1);
  }
  // from_chars accepts a minus but no plus, so the plus is removed by hand.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  long long n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  // end is not checked, so " +9000x" gives 9000. Text without a number, zero, negatives and
  // overflow fall back to 8080.
  if (ec != std::errc() || n <= 0 || n > 0x7fffffff) return 8080;
  return static_cast<int>(n);
}

std::string usage(std::string_view program) {
  std::string u = "Usage of " + std::string(program) + ":\n";
  u += "  -backend-url string\n    \tAtrium 主项目桥接地址\n";
  u += "  -data-dir string\n    \t部署记录保存目录\n";
  u += "  -port int\n    \tHTTP 端口 (default 8080)\n";
  return u;
}

OptionsOutcome parseOptions(const std::vector<std::string>& args, const EnvLookup& env) {
  OptionsOutcome out;
  out.options.port = portFromEnv(env("VELA_DSX_PORT"));
  out.options.backendURL = env("ATRIUM_BACKEND_URL").value_or("");
  out.options.dataDir = env("HBX_AGENT_DATA_DIR").value_or("");

  std::string program = args.empty() ? "vela38-dsx" : args[0];
  // Returns a copy of out, whose options may already hold values from earlier arguments.
  auto bad = [&](std::string why) {
    out.kind = OptionsOutcome::Bad;
    out.message = why + "\n" + usage(program);
    return out;
  };

  for (size_t i = 1; i < args.size(); ++i) {
    std::string_view a = args[i];
    if (a.size() < 2 || a[0] != '-') break;  // first non-option argument
    if (a == "--") break;
    // One or two dashes mean the same; a third dash, as in "---port", is refused below.
    std::string_view name = a.substr(a[1] == '-' ? 2 : 1);
    if (name.empty() || name[0] == '-' || name[0] == '=') return bad("bad flag syntax: " + args[i]);
    std::optional<std::string> value;
    // Split at the first "=" only, so "-data-dir=a=b" gives "a=b".
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = std::string(name.substr(eq + 1));
      name = name.substr(0, eq);
    }
    if (name == "h" || name == "help") {
      out.kind = OptionsOutcome::Help;
      out.message = usage(program);
      return out;
    }
    if (name != "port" && name != "backend-url" && name != "data-dir") {
      return bad("flag provided but not defined: -" + std::string(name));
    }
    if (!value) {
      if (i + 1 >= args.size()) return bad("flag needs an argument: -" + std::string(name));
      // The next argument is taken even if it starts with a dash: "-data-dir -port" sets the
      // directory to "-port".
      value = args[++i];
    }
    if (name == "port") {
      int port = 0;
      auto [end, ec] = std::from_chars(value->data(), value->data() + value->size(), port);
      // Stricter than the environment variable: the whole text must be a number from 0 to 65535,
      // so "9000x" and "+80" are refused.
      if (ec != std::errc() || end != value->data() + value->size() || port < 0 || port > 65535) {
        return bad("invalid value \"" + *value + "\" for flag -port: parse error");
      }
      out.options.port = port;
    } else if (name == "backend-url") {
      out.options.backendURL = *value;
    } else {
      out.options.dataDir = *value;
    }
  }
  return out;
}

}  // namespace dsx
