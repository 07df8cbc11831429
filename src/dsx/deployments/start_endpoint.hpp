// POST "/api/v1/deployments/{id}/start": starts a stopped deployment's service again.
//
// The pod's memory is checked at once: the answer is 409 with the memory figures when the user
// still has to agree to stop services (this package's own, or other model services) or when
// memory is short with nothing to stop. Otherwise the record turns "starting" and the restart
// runs in the background (runStartService), answered 202. A record that is "succeeded" or
// already "starting" answers 200 and nothing starts. Starts and creates are admitted one at a
// time (Deployments::admissionMu).
#pragma once

#include <string>
#include <vector>

#include "core/json.hpp"
#include "http/message.hpp"

namespace dsx {

class Server;

// The body of a start, every member optional; no body means no consent at all.
struct startServiceRequest {
  bool StopExisting = false;   // stop this package's own service found running on the pod
  bool StopProtected = false;  // stop other model services to cover a memory shortfall
  std::vector<std::string> ProtectedProcessIDs;  // the other services the user confirmed

  static constexpr auto jsonFields() {
    using T = startServiceRequest;
    return std::make_tuple(json::field("stopExisting", &T::StopExisting),
                           json::field("stopProtected", &T::StopProtected),
                           json::field("protectedProcessIds", &T::ProtectedProcessIDs));
  }
};

void startService(Server& s, http::Request& req, http::Response& res, const std::string& id,
                  const std::string& userID);

}  // namespace dsx
