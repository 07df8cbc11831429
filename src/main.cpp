// vela38-dsx: serves the deployment API until SIGINT or SIGTERM.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>
#include <thread>

#include "core/log.hpp"
#include "dsx/frame/options.hpp"
#include "dsx/server.hpp"
#include "http/server.hpp"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv, argv + argc);
  auto parsed = dsx::parseOptions(args);
  if (parsed.kind != dsx::OptionsOutcome::Run) {
    std::cerr << parsed.message;
    return parsed.kind == dsx::OptionsOutcome::Help ? 0 : 2;
  }
  const auto& opts = parsed.options;

  // Signals are taken by one thread with sigwait; every other thread inherits the block.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  auto server = dsx::NewServer(opts.backendURL, opts.dataDir);
  if (!server) {
    dsx::logLine(server.error().text());
    return 1;
  }

  dsx::Server& service = **server;
  dsx::http::Server http(service.Handler(), [&service](const dsx::http::Request& req) {
    return service.isQuick(req);
  });
  if (opts.port > 65535) {
    dsx::logLine("listen tcp :" + std::to_string(opts.port) + ": invalid port");
    std::_Exit(1);
  }
  if (auto st = http.listen("", static_cast<uint16_t>(opts.port)); !st) {
    dsx::logLine(st.error().text());
    std::_Exit(1);
  }
  std::thread([&http, signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    http.close();
  }).detach();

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
