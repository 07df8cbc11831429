/*
 * Routes a simulator control request by path and method to the world, the fault rules or the logs
 * of received requests, and writes the JSON answer. serve() matches fixed paths first and passes
 * pod paths to changePod(). Successful changes to the world, by scenario or pod action, call
 * servicesChanged_ before the new state is sent back. Refused requests return early with an error.
 */
#include "sim/control_api.hpp"

#include "core/strings.hpp"
#include "http/json_io.hpp"

namespace dsx::sim {

namespace {

using S = http::Status;

// Scenarios may be long lists of pods and files.
constexpr size_t kMaxScenario = 16 << 20;

}  // namespace

void ControlAPI::changePod(http::Request& req, http::Response& res) {
  // serve() calls this only for paths that start with this prefix, so substr stays in range.
  // "/sim/v1/pods/A/services/b/stop" gives the four parts A, services, b, stop.
  const auto parts =
      split(std::string_view(req.path()).substr(std::string_view("/sim/v1/pods/").size()), '/');
  const std::string_view method = req.method();
  // Not found is the starting answer, so a path of the wrong shape and a known path with the wrong
  // method both end in 404, unlike the 405 of the fixed paths.
  HostDone done =
      std::unexpected(HostError{S::not_found, "no such simulator endpoint: " + req.path()});
  if (parts.size() == 2 && method == "POST" && (parts[1] == "offline" || parts[1] == "online")) {
    done = world_.setOnline(parts[0], parts[1] == "online");
  } else if (parts.size() == 4 && parts[1] == "services" && parts[3] == "stop" &&
             method == "POST") {
    done = world_.changeService(parts[0], parts[2], /*remove=*/false);
  } else if (parts.size() == 3 && parts[1] == "services" && method == "DELETE") {
    done = world_.changeService(parts[0], parts[2], /*remove=*/true);
  }
  if (!done) return http::writeError(res, done.error().status, done.error().text);
  servicesChanged_();
  http::writeJSON(res, S::ok, world_.state());
}

void ControlAPI::serve(http::Request& req, http::Response& res) {
  const std::string& path = req.path();
  std::string_view method = req.method();
  if (path == "/sim/v1/state") {
    if (method != "GET") return http::writeError(res, S::method_not_allowed, "use GET");
    // Time moves on before the snapshot is taken, so the state is current. The three keys added
    // below appear in this answer only, not after a scenario or pod change.
    world_.advance();
    json::Value state = world_.state();
    state["faults"] = json::toJSON(faults_.rules());
    state["modelEndpointErrors"] = json::toJSON(endpoints_.errors());
    state["modelRequests"] = json::toJSON(endpoints_.requests());
    return http::writeJSON(res, S::ok, state);
  }
  if (path == "/sim/v1/scenario") {
    if (method != "PUT") return http::writeError(res, S::method_not_allowed, "use PUT");
    bool truncated = false;
    auto body = req.readBody(kMaxScenario, &truncated);
    if (!body) return http::writeError(res, S::bad_request, body.error());
    // Checked before parsing, so a body cut off at the limit is answered 413 and not as malformed
    // JSON.
    if (truncated) return http::writeError(res, S::payload_too_large, "scenario is too large");
    auto scenario = parseScenario(*body);
    // Parsing and placement share one error path. The world is replaced only after both succeed,
    // so a refused scenario leaves the running one untouched.
    if (scenario && podNetwork_) scenario = placePods(std::move(*scenario), *podNetwork_);
    if (!scenario) return http::writeError(res, S::bad_request, scenario.error());
    world_.replace(std::move(*scenario));
    servicesChanged_();
    return http::writeJSON(res, S::ok, world_.state());
  }
  if (path == "/sim/v1/faults") {
    if (method == "GET") return http::writeJSON(res, S::ok, json::toJSON(faults_.rules()));
    if (method == "DELETE") {
      faults_.clear();
      return http::writeJSON(res, S::ok, json::toJSON(faults_.rules()));
    }
    if (method == "POST") {
      FaultRule rule;
      if (auto st = http::decodeJSON(req, rule); !st)
        return http::writeError(res, S::bad_request, st.error());
      // A rule can decode and still be refused here; either failure is a 400.
      if (auto st = faults_.add(std::move(rule)); !st)
        return http::writeError(res, S::bad_request, st.error());
      return http::writeJSON(res, S::created, json::toJSON(faults_.rules()));
    }
    return http::writeError(res, S::method_not_allowed, "use GET, POST or DELETE");
  }
  if (path.starts_with("/sim/v1/pods/")) return changePod(req, res);
  if (path == "/sim/v1/requests") {
    if (method != "GET") return http::writeError(res, S::method_not_allowed, "use GET");
    return http::writeJSON(res, S::ok, json::toJSON(requests_.entries()));
  }
  http::writeError(res, S::not_found, "no such simulator endpoint: " + path);
}

}  // namespace dsx::sim
