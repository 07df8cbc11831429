/*
 * Builds the two handlers for the collection, both bound by reference to a Deployments that must
 * outlive them. Identity is settled first, then the body, and only then is Deployments asked.
 */
#include "dsx/api/deployments_endpoint.hpp"

#include "dsx/api/answer.hpp"
#include "http/json_io.hpp"

namespace dsx::api {

using HTTPStatus = http::Status;

http::Handler listDeployments(Deployments& deployments) {
  return [&deployments](http::Request& req, http::Response& res) {
    auto userID = callerOrRefuse(req, res);
    if (!userID) return;
    http::writeJSON(res, HTTPStatus::ok, deployments.list(req.context(), *userID));
  };
}

http::Handler createDeployments(Deployments& deployments) {
  return [&deployments](http::Request& req, http::Response& res) {
    auto userID = callerOrRefuse(req, res);
    if (!userID) return;
    deployRequest body;
    if (auto decoded = http::decodeJSON(req, body); !decoded) {
      return http::writeError(res, HTTPStatus::bad_request, decoded.error());
    }
    auto queued = deployments.create(req.context(), *userID, body);
    if (!queued) return writeRefusal(res, queued.error());
    // The answer has two shapes: a single queued record goes out bare, while two come as
    // {"records": [first, second]}, so a client has to accept both.
    if (queued->size() == 1) return http::writeJSON(res, HTTPStatus::accepted, queued->front());
    JSONFields many{{"records", json::toJSON(*queued)}};
    http::writeJSON(res, HTTPStatus::accepted, many);
  };
}

}  // namespace dsx::api
