// What the metrics tests share: reading one sample out of a scrape, Debian's promtool over a
// scrape and a real Prometheus server on loopback (the service runs as a process of its own,
// service_process.hpp).
#pragma once

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <sstream>
#include <string>
#include <thread>

#include "core/json.hpp"
#include "dsx/hostbridge/host_client.hpp"
#include "e2e/service_process.hpp"
#include "support/test_support.hpp"

namespace dsx::testing {

using namespace std::chrono_literals;

// The value of the sample written exactly as series (name and labels as the service writes
// them), or nullopt when the scrape has no such line.
inline std::optional<double> sampleValue(const std::string& scrape, const std::string& series) {
  std::istringstream lines(scrape);
  for (std::string line; std::getline(lines, line);) {
    if (line.size() > series.size() && line.starts_with(series) && line[series.size()] == ' ') {
      return std::strtod(line.c_str() + series.size() + 1, nullptr);
    }
  }
  return std::nullopt;
}
inline double valueOr0(const std::string& scrape, const std::string& series) {
  return sampleValue(scrape, series).value_or(0);
}

// The full path of an executable found on PATH, or empty.
inline std::string onPath(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::istringstream dirs(path ? path : "/usr/bin:/bin");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

// A tool of Debian's prometheus package; a missing one fails the test with what to do about it.
inline std::string prometheusTool(const std::string& name) {
  std::string tool = onPath(name);
  if (tool.empty()) {
    ADD_FAILURE() << name
                  << " is not installed: it comes with Debian's prometheus package, which "
                     "scripts/install-deps.sh installs (apt-get install prometheus)";
  }
  return tool;
}

struct ToolRun {
  int exitStatus = -1;
  std::string output;
};

// `promtool check metrics` over text: exit status 0 and no output when it accepts it.
inline ToolRun promtoolCheck(const std::string& text) {
  ToolRun run;
  std::string promtool = prometheusTool("promtool");
  if (promtool.empty()) return run;
  TempDir dir;
  const std::string file = dir.path() + "/scrape.txt";
  writeFile(file, text);
  run.output = commandOutput(promtool + " check metrics < " + file + " 2>&1", &run.exitStatus);
  return run;
}

// A Prometheus server on 127.0.0.1 with its own configuration and storage in a temporary
// directory, scraping the service's /metrics every second.
class PrometheusServer {
 public:
  // Starts it against the service at 127.0.0.1:servicePort; ready() tells when it answers.
  explicit PrometheusServer(uint16_t servicePort) : port_(freePort()) {
    binary_ = prometheusTool("prometheus");
    if (binary_.empty()) return;
    const std::string config = dir_.path() + "/prometheus.yml";
    writeFile(config,
              "global:\n"
              "  scrape_interval: 1s\n"
              "  scrape_timeout: 1s\n"
              "  evaluation_interval: 1s\n"
              "scrape_configs:\n"
              "  - job_name: vela-dsx\n"
              "    metrics_path: /metrics\n"
              "    static_configs:\n"
              "      - targets: ['127.0.0.1:" +
                  std::to_string(servicePort) + "']\n");
    proc_.emplace(std::vector<std::string>{
        binary_, "--config.file=" + config, "--storage.tsdb.path=" + dir_.path() + "/data",
        "--web.listen-address=127.0.0.1:" + std::to_string(port_), "--log.level=warn"});
  }
  ~PrometheusServer() {
    if (proc_) {
      proc_->signal(SIGTERM);
      (void)proc_->waitExit(10000ms);
    }
  }

  // Waits (60 s at most) until the server says it is ready.
  bool ready() {
    if (!proc_) return false;
    for (auto until = SteadyClock::now() + 60s; SteadyClock::now() < until;
         std::this_thread::sleep_for(200ms)) {
      if (waitForPort(port_, 100ms) && httpRequest("GET", url("/-/ready")).status == 200) {
        return true;
      }
    }
    return false;
  }

  // The result vector of an instant query through the HTTP API (an empty array on errors,
  // with the answer in the failure).
  json::Value query(const std::string& promql) {
    auto r = httpRequest("GET", url("/api/v1/query?query=" + escapeQueryComponent(promql)));
    auto doc = json::parse(r.body);
    if (r.status != 200 || !doc || doc->value("status", "") != "success") {
      ADD_FAILURE() << promql << ": " << r.status << " " << r.body;
      return json::Value::array();
    }
    return (*doc)["data"]["result"];
  }
  // The value of a query whose result is one sample, or nullopt.
  std::optional<double> scalar(const std::string& promql) {
    json::Value result = query(promql);
    if (!result.is_array() || result.size() != 1) return std::nullopt;
    return std::strtod(result[0]["value"][1].get<std::string>().c_str(), nullptr);
  }
  // Waits (30 s at most) until the query's one sample satisfies ok; its last value.
  template <class Ok>
  std::optional<double> waitFor(const std::string& promql, Ok ok) {
    std::optional<double> v;
    for (auto until = SteadyClock::now() + 30s; SteadyClock::now() < until;
         std::this_thread::sleep_for(250ms)) {
      v = scalar(promql);
      if (v && ok(*v)) return v;
    }
    return v;
  }

  std::string log() const { return proc_ ? proc_->stderrText() : ""; }

 private:
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  TempDir dir_;
  uint16_t port_;
  std::string binary_;
  std::optional<ChildProcess> proc_;
};

}  // namespace dsx::testing
