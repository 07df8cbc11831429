// The requirements endpoint: for one pod and one context length, whether the model fits into
// the pod's unified memory and what would have to be stopped. Advisory; nothing is stored.
#pragma once

#include "http/message.hpp"

namespace dsx {

class Server;

// GET "/api/v1/deployments/requirements?serialNumber=…&contextLength=…". Host failures are
// answered 200 with "online" false, so the screen can show them next to the pod.
void requirements(Server& s, http::Request& req, http::Response& res);

}  // namespace dsx
