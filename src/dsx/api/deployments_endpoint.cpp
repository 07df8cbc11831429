/*
 * Serves the caller's deployments as a collection: GET lists them and POST creates new ones. The
 * identity is settled before the method, so an anonymous request gets 401 even with an unsupported
 * method.
 */
#include "dsx/api/deployments_endpoint.hpp"

#include "dsx/api/answer.hpp"
#include "http/json_io.hpp"

namespace dsx::api {

namespace {

using HTTPStatus = http::Status;

void createDeployments(Deployments& deployments, http::Request& req, http::Response& res,
                       const std::string& userID) {
  deployRequest body;
  if (auto decoded = http::decodeJSON(req, body); !decoded) {
    return http::writeError(res, HTTPStatus::bad_request, decoded.error());
  }
  auto queued = deployments.create(req.context(), userID, body);
  if (!queued) return writeRefusal(res, queued.error());
  // The shape of the answer depends on the count: one record is sent bare, any other number as
  // {"records": [...]}. Clients have to handle both, so changing either form affects them.
  if (queued->size() == 1) return http::writeJSON(res, HTTPStatus::accepted, queued->front());
  JSONFields many{{"records", json::toJSON(*queued)}};
  http::writeJSON(res, HTTPStatus::accepted, many);
}

}  // namespace

http::Handler deploymentsEndpoint(Deployments& deployments) {
  // The handler keeps a reference, so deployments must outlive it.
  return [&deployments](http::Request& req, http::Response& res) {
    auto userID = callerOrRefuse(req, res);
    if (!userID) return;
    if (req.method() == "GET") {
      return http::writeJSON(res, HTTPStatus::ok, deployments.list(req.context(), *userID));
    }
    if (req.method() == "POST") return createDeployments(deployments, req, res, *userID);
    res.result(HTTPStatus::method_not_allowed);
  };
}

}  // namespace dsx::api
