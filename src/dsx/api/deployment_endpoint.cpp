/*
 * Turns requests on one deployment into calls on Deployments. onDeployment wraps an action in the
 * identity check and hands it the id taken from the path; the action then makes one call and
 * answers with the outcome, either a record as JSON or a refusal.
 */
#include "dsx/api/deployment_endpoint.hpp"

#include "dsx/api/answer.hpp"
#include "http/json_io.hpp"

namespace dsx::api {

namespace {

using HTTPStatus = http::Status;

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

}  // namespace

// The handler keeps a reference to deployments, so that object must outlive it.
http::Handler onDeployment(Deployments& deployments, DeploymentAction action) {
  return [&deployments, action](http::Request& req, http::Response& res) {
    auto caller = callerOrRefuse(req, res);
    // callerOrRefuse has already written the 401, so the response is left as it is.
    if (!caller) return;
    action(deployments, req, res, std::string(req.pathValue("id")), *caller);
  };
}

void readDeployment(Deployments& deployments, http::Request&, http::Response& res,
                    const std::string& id, const std::string& userID) {
  answerRecord(res, deployments.read(userID, id));
}

void renameDeployment(Deployments& deployments, http::Request& req, http::Response& res,
                      const std::string& id, const std::string& userID) {
  deploymentUpdateRequest body;
  // A body that does not decode is answered with 400 before any record is touched.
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
  // Nothing is left to show after a removal, so success is a 204 with no body.
  res.result(HTTPStatus::no_content);
}

void cancelDeployment(Deployments& deployments, http::Request& req, http::Response& res,
                      const std::string& id, const std::string& userID) {
  answerRecord(res, deployments.cancel(req.context(), userID, id));
}

void stopDeployment(Deployments& deployments, http::Request& req, http::Response& res,
                    const std::string& id, const std::string& userID) {
  answerRecord(res, deployments.stop(req.context(), userID, id));
}

// The prefix is copied into the handler, since the text behind the view may be gone when a request
// arrives. With the prefix "/api/v1/deployments/", that exact path gives 400 and
// "/api/v1/deployments/a/b" gives 404.
http::Handler unknownDeploymentPath(std::string_view prefix) {
  return [prefix = std::string(prefix)](http::Request& req, http::Response& res) {
    if (!callerOrRefuse(req, res)) return;
    if (req.path() == prefix) {
      return http::writeError(res, HTTPStatus::bad_request, "deployment id is required");
    }
    http::writeError(res, HTTPStatus::not_found, "deployment endpoint not found");
  };
}

}  // namespace dsx::api
