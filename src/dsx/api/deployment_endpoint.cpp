/*
 * Routes a request for one deployment to the matching operation. serveDeployment settles the
 * caller first, then splits the path into an id and an optional action, and only then looks at the
 * method, so an unknown action is 404 whatever the method. The operations get the caller's id
 * along with the deployment's, and answerRecord or writeRefusal turns their result into the
 * response.
 */
#include "dsx/api/deployment_endpoint.hpp"

#include <vector>

#include "core/strings.hpp"
#include "dsx/api/answer.hpp"
#include "dsx/api/pi_agent_endpoint.hpp"
#include "dsx/api/start_endpoint.hpp"
#include "http/json_io.hpp"

namespace dsx::api {

namespace {

using HTTPStatus = http::Status;

constexpr std::string_view kPrefixV1 = "/api/v1/deployments/";
constexpr std::string_view kPrefixAlias = "/api/deployments/";

struct deploymentUpdateRequest {
  std::string DeviceName;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("deviceName", &deploymentUpdateRequest::DeviceName));
  }
};

// Answers a record, or why there is none.
void answerRecord(http::Response& res, const ActionResult<DeploymentRecord>& r) {
  if (!r) return writeRefusal(res, r.error());
  http::writeJSON(res, HTTPStatus::ok, *r);
}

void renameDeployment(Deployments& deployments, http::Request& req, http::Response& res,
                      const std::string& id, const std::string& userID) {
  deploymentUpdateRequest body;
  // A body that cannot be decoded is answered here, before the record is touched.
  if (auto decoded = http::decodeJSON(req, body); !decoded) {
    return http::writeError(res, HTTPStatus::bad_request, decoded.error());
  }
  answerRecord(res, deployments.rename(userID, id, body.DeviceName));
}

void deleteDeployment(Deployments& deployments, http::Request& req, http::Response& res,
                      const std::string& id, const std::string& userID) {
  if (auto removed = deployments.remove(req.context(), userID, id); !removed) {
    return writeRefusal(res, removed.error());
  }
  // Success has no record left to show, so the answer is 204 without a body.
  res.result(HTTPStatus::no_content);
}

// The path below the deployments prefix, without surrounding "/", split into its segments.
std::vector<std::string> pathSegments(std::string_view path) {
  // The break lets one prefix at most be removed, so the rest of the path is left as the caller
  // sent it.
  for (auto prefix : {kPrefixV1, kPrefixAlias}) {
    if (path.starts_with(prefix)) {
      path.remove_prefix(prefix.size());
      break;
    }
  }
  // Slashes at both ends go before the split, so "/api/v1/deployments/abc/stop/" gives "abc" and
  // "stop", with no empty segment at the end.
  while (path.starts_with('/'))
    path.remove_prefix(1);
  while (path.ends_with('/'))
    path.remove_suffix(1);
  return split(path, '/');
}

void serveDeployment(Deployments& deployments, http::Request& req, http::Response& res) {
  auto caller = callerOrRefuse(req, res);
  if (!caller) return;
  const std::string& userID = *caller;
  const std::vector<std::string> segments = pathSegments(req.path());
  // A path with nothing below the prefix ends here, whether it splits into no segment or a single
  // empty one.
  if (segments.empty() || segments[0].empty()) {
    return http::writeError(res, HTTPStatus::bad_request, "deployment id is required");
  }
  const std::string& id = segments[0];
  const std::string action = segments.size() == 2 ? segments[1] : "";
  // Past this check an empty action can only mean a bare id, which the method tests at the end
  // rely on.
  if (segments.size() > 2 ||
      (segments.size() == 2 && !isOneOf(action, {"cancel", "start", "stop", "pi-agent-config"}))) {
    return http::writeError(res, HTTPStatus::not_found, "deployment endpoint not found");
  }

  const std::string_view method = req.method();
  if (action == "cancel" || action == "stop") {
    if (method != "POST") return res.result(HTTPStatus::method_not_allowed);
    if (action == "cancel") return answerRecord(res, deployments.cancel(req.context(), userID, id));
    return answerRecord(res, deployments.stop(req.context(), userID, id));
  }
  // These two get the whole request with its method unchecked; the 405 answers in this function
  // cover only the other operations.
  if (action == "start") return startService(deployments, req, res, id, userID);
  if (action == "pi-agent-config") return piAgentConfig(deployments, req, res, id, userID);
  if (method == "GET") return answerRecord(res, deployments.read(userID, id));
  if (method == "PATCH") return renameDeployment(deployments, req, res, id, userID);
  if (method == "DELETE") return deleteDeployment(deployments, req, res, id, userID);
  res.result(HTTPStatus::method_not_allowed);
}

}  // namespace

http::Handler deploymentEndpoint(Deployments& deployments) {
  // Holds a reference, so deployments must outlive the handler.
  return [&deployments](http::Request& req, http::Response& res) {
    serveDeployment(deployments, req, res);
  };
}

}  // namespace dsx::api
