// The requirements endpoint: for one pod and one context length, whether the model fits into
// the pod's unified memory and what would have to be stopped. Advisory; nothing is stored.
#pragma once

#include "dsx/hostbridge/host_client.hpp"
#include "http/message.hpp"

namespace dsx::api {

// GET "/api/v1/deployments/requirements?serialNumber=…&contextLength=…". Host failures are
// answered 200 with "online" false, so the screen can show them next to the pod.
http::Handler requirementsEndpoint(HostBridge& host);

}  // namespace dsx::api
