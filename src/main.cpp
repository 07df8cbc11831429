// vela38-dsx: serves the deployment API until SIGINT or SIGTERM.

#include <cstdio>
#include <iostream>

#include "core/allocator.hpp"
#include "core/log.hpp"
#include "core/termination.hpp"
#include "dsx/frame/options.hpp"
#include "dsx/server.hpp"
#include "http/server.hpp"

int main(int argc, char** argv) {
  dsx::setUpAllocator();
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = dsx::parseOptions(args);
  if (parsed.kind != dsx::OptionsOutcome::Run) {
    std::cerr << parsed.message;
    return parsed.kind == dsx::OptionsOutcome::Help ? 0 : 2;
  }
  const auto& opts = parsed.options;

  dsx::blockTerminationSignals();

  auto server = dsx::NewServer(opts.backendURL, opts.dataDir);
  if (!server) {
    dsx::logLine(server.error().text());
    return 1;
  }

  dsx::Server& service = **server;
  dsx::http::Server http(
      service.Handler(), [&service](const dsx::http::Request& req) { return service.isQuick(req); },
      dsx::transportLimits(service.timings()));
  if (opts.port > 65535) {
    dsx::logLine("listen tcp :" + std::to_string(opts.port) + ": invalid port");
    std::_Exit(1);
  }
  if (auto st = http.listen("", static_cast<uint16_t>(opts.port)); !st) {
    dsx::logLine(st.error().text());
    std::_Exit(1);
  }
  // The service's own work ends first, so that a handler waiting on the host (a stop the pod is
  // slow to answer) returns at once instead of holding the shutdown for its client's time-out.
  dsx::onTerminationSignal([&http, &service] {
    service.StopWork();
    http.close();
  });

  dsx::logLine("Vela DSX listening on :" + std::to_string(opts.port));
  if (auto st = http.serve(); !st) {
    dsx::logLine(st.error().text());
    std::_Exit(1);
  }
  service.Close();
  // Handlers still running were told to stop through their request context; the process does
  // not wait for them.
  std::fflush(nullptr);
  std::_Exit(0);
}
