// GET (any method) "/api/v1/devices": the user's supported pods with their model readiness
// (DeviceListing). When the host fails and no list is cached for the user: 502.
#pragma once

#include "dsx/deployments/devices.hpp"
#include "http/message.hpp"

namespace dsx::api {

http::Handler devicesEndpoint(DeviceListing& listing);

}  // namespace dsx::api
