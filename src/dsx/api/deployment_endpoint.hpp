// "/api/v1/deployments/{id}[/action]": one deployment of the caller, managed. The route table
// (routes.cpp) names each method and path:
//
//   GET    {id}                   the record          PATCH {id}  a new pod label
//   DELETE {id}                   it, with its service
//   POST   {id}/cancel            ends a queued or running deployment
//   POST   {id}/stop              stops the model service, keeping the model files on the pod
//   POST   {id}/start             starts a stopped service again (start_endpoint.hpp)
//   GET    {id}/pi-agent-config   the Pi Agent configuration (pi_agent_endpoint.hpp)
//
// Another user's record is answered exactly like a missing one (404).
#pragma once

#include <string>
#include <string_view>

#include "dsx/deployments/deployments.hpp"
#include "http/message.hpp"

namespace dsx::api {

// An operation on the deployment with this id, asked by the user userID.
using DeploymentAction = void (*)(Deployments& deployments, http::Request& req, http::Response& res,
                                  const std::string& id, const std::string& userID);

// The handler of a route whose pattern names the deployment {id}: the caller's identity (401),
// then the action.
http::Handler onDeployment(Deployments& deployments, DeploymentAction action);

void readDeployment(Deployments& deployments, http::Request& req, http::Response& res,
                    const std::string& id, const std::string& userID);
void renameDeployment(Deployments& deployments, http::Request& req, http::Response& res,
                      const std::string& id, const std::string& userID);
void deleteDeployment(Deployments& deployments, http::Request& req, http::Response& res,
                      const std::string& id, const std::string& userID);
void cancelDeployment(Deployments& deployments, http::Request& req, http::Response& res,
                      const std::string& id, const std::string& userID);
void stopDeployment(Deployments& deployments, http::Request& req, http::Response& res,
                    const std::string& id, const std::string& userID);

// Every other path below the collection's prefix (e.g. "/api/v1/deployments/"): after the
// caller's identity, 400 when it names no id, else 404 "deployment endpoint not found".
http::Handler unknownDeploymentPath(std::string_view prefix);

}  // namespace dsx::api
