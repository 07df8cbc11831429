// "/api/v1/deployments": the caller's deployments (GET) and new deployments (POST).
//
// Creating decides whether a deployment may start at all (Deployments::create): it answers at
// once with what the user still has to confirm, or 202 with the queued records; the screens then
// follow the records by polling the list.
#pragma once

#include "dsx/deployments/deployments.hpp"
#include "http/message.hpp"

namespace dsx::api {

// GET: the caller's records.
http::Handler listDeployments(Deployments& deployments);
// POST: the deployments the request asks for, queued (202), or why not.
http::Handler createDeployments(Deployments& deployments);

}  // namespace dsx::api
