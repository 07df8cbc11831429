// The requirements endpoint: for one pod and one context length, whether the model fits into
// the pod's unified memory and what would have to be stopped. Advisory; nothing is stored.
#pragma once

#include "dsx/deployments/deployments.hpp"
#include "http/message.hpp"

namespace dsx::api {

// GET "/api/v1/deployments/requirements?serialNumber=…&contextLength=…", answered from
// Deployments::requirements, so that what it says fits a create made at once admits. A pod that
// could not be assessed (unknown, unsupported, offline, or the host failed) is answered 200 with
// "online" false and the reason, so the screen can show it next to the pod.
http::Handler requirementsEndpoint(Deployments& deployments);

}  // namespace dsx::api
