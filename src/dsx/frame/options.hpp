// The command line and its environment defaults.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/env.hpp"

namespace dsx {

struct Options {
  int port = 8080;
  std::string backendURL;
  std::string dataDir;
};

// The port from VELA_DSX_PORT: the first decimal integer in the text (leading blanks skipped, a
// sign allowed, the rest ignored) when it is above 0, else 8080.
int portFromEnv(const std::optional<std::string>& value);

struct OptionsOutcome {
  enum Kind { Run, Help, Bad } kind = Run;
  Options options;
  std::string message;  // for Help and Bad: what to print on standard error
};

// Parses -port, -backend-url and -data-dir ("-port 9000", "-port=9000", or with "--"), with
// defaults from VELA_DSX_PORT, ATRIUM_BACKEND_URL and HBX_AGENT_DATA_DIR. Parsing stops at the
// first argument that is not an option, or after "--".
OptionsOutcome parseOptions(const std::vector<std::string>& args,
                            const EnvLookup& env = processEnvironment());

// The usage text printed for -h and for bad options.
std::string usage(std::string_view program);

}  // namespace dsx
