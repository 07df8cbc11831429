// "/api/v1/deployments/{id}[/action]": one deployment of the caller, managed.
//
//   {id}                   GET the record, PATCH a new pod label, DELETE it with its service
//   {id}/cancel            POST: ends a queued or running deployment
//   {id}/stop              POST: stops the model service, keeping the model files on the pod
//   {id}/start             POST: starts a stopped service again (start_endpoint.hpp)
//   {id}/pi-agent-config   GET: the Pi Agent configuration (pi_agent_endpoint.hpp)
//
// Another user's record is answered exactly like a missing one (404).
#pragma once

#include "dsx/deployments/deployments.hpp"
#include "http/message.hpp"

namespace dsx::api {

// The handler of every path below "/api/v1/deployments/" and "/api/deployments/". Checks, in
// order: the caller's identity (401), an id (400), at most one action among the four (404),
// then the operation.
http::Handler deploymentEndpoint(Deployments& deployments);

}  // namespace dsx::api
