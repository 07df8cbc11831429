// "/api/v1/deployments": the caller's deployments (GET) and new deployments (POST).
//
// Creating decides whether a deployment may start at all: the settings, the pods, each pod's
// memory. It answers at once with what the user still has to confirm, or queues one record per
// pod and starts their runs; the screens then follow the records by polling the list.
#pragma once

#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "dsx/hostbridge/device.hpp"
#include "dsx/settings/deploy_request.hpp"
#include "http/message.hpp"

namespace dsx {

class Server;

void deployments(Server& s, http::Request& req, http::Response& res);

// The pods a create request names, trimmed, in order: "serialNumbers", else "serialNumber".
Result<std::vector<std::string>> deploymentSerialNumbers(const deployRequest& req);

// A failure that carries the HTTP status it is answered with.
struct StatusError {
  http::Status status;
  Error error;
};

// The user's pods for the serial numbers, in order, from the device cache, refreshed from the
// host once when some pod is not in it. Refusals: 502 refresh failed, 404 not bound or not
// supported, 409 offline.
std::expected<std::vector<Device>, StatusError> resolveDeploymentDevices(
    Server& s, const Context& ctx, const std::string& userID,
    const std::vector<std::string>& serialNumbers);

}  // namespace dsx
