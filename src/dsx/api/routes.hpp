// The route table: every endpoint of the service under "/api/v1" and its "/api" alias, the
// landing page at "/", and the boundary that turns an exception of a handler into a 500 answer
// instead of the end of the process.
#pragma once

#include <memory>

#include "dsx/deployments/deployments.hpp"
#include "dsx/deployments/devices.hpp"
#include "dsx/hostbridge/host_client.hpp"
#include "http/router.hpp"

namespace dsx::api {

// The components the endpoints call; they must outlive the router.
struct Components {
  Deployments& deployments;
  DeviceListing& devices;
  HostBridge& host;
};

std::shared_ptr<http::Router> routes(const Components& c);

// h, answering 500 with {"error": "internal error: ..."} when it throws.
http::Handler withErrorBoundary(http::Handler h);

}  // namespace dsx::api
