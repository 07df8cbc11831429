// The service as a process of its own (fresh metrics, its standard error kept), on a data
// directory and against a host bridge, called over real HTTP as user "demo" unless told.
#pragma once

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <thread>
#include <vector>

#include "core/json.hpp"
#include "support/test_support.hpp"

namespace dsx::testing {

struct ServiceProcess {
  // apiKey: the VELA_API_KEY setting; empty leaves it unset. descriptorLimit: the process's
  // descriptor limit from its start (0: this process's).
  ServiceProcess(const std::string& dataDir, const std::string& backendURL,
                 const std::string& driveMount, const std::string& apiKey = "",
                 int descriptorLimit = 0)
      : port(freePort()),
        proc(command(dataDir, backendURL, descriptorLimit), environment(driveMount, apiKey)) {}

  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
  HttpResult call(const std::string& method, const std::string& path, const std::string& body = "",
                  const std::string& user = "demo") {
    return httpRequest(method, url(path), body,
                       {"Content-Type: application/json", "X-QV-User-ID: " + user});
  }
  json::Value record(const std::string& id) {
    auto r = call("GET", "/api/v1/deployments/" + id);
    EXPECT_EQ(r.status, 200) << r.body;
    return json::parse(r.body).value_or(json::Value());
  }
  // Waits (90 s at most) until the record's status is one of statuses; the record then.
  json::Value waitForStatus(const std::string& id, const std::set<std::string>& statuses) {
    json::Value r;
    for (auto until = SteadyClock::now() + std::chrono::seconds(90); SteadyClock::now() < until;
         std::this_thread::sleep_for(std::chrono::milliseconds(50))) {
      r = record(id);
      if (statuses.contains(r.value("status", ""))) return r;
    }
    ADD_FAILURE() << id << " stayed " << r.dump();
    return r;
  }
  std::string scrape() {
    auto r = httpRequest("GET", url("/metrics"));
    EXPECT_EQ(r.status, 200);
    return r.body;
  }

  uint16_t port;
  ChildProcess proc;

 private:
  std::vector<std::string> command(const std::string& dataDir, const std::string& backendURL,
                                   int descriptorLimit) const {
    std::vector<std::string> argv{DSX_BINARY,  "-port", std::to_string(port),
                                  "-data-dir", dataDir, "-backend-url",
                                  backendURL};
    if (descriptorLimit <= 0) return argv;
    argv.insert(
        argv.begin(),
        {"/bin/sh", "-c", "ulimit -n " + std::to_string(descriptorLimit) + "\nexec \"$0\" \"$@\""});
    return argv;
  }
  static std::vector<std::string> environment(const std::string& driveMount,
                                              const std::string& apiKey) {
    std::vector<std::string> env{"VELA_NETWORK_DRIVE_MOUNT=" + driveMount};
    if (!apiKey.empty()) env.push_back("VELA_API_KEY=" + apiKey);
    return env;
  }
};

}  // namespace dsx::testing
