// ControlAPI: the simulator's own endpoints under /sim/v1, outside the host protocol.
//
//   GET    /sim/v1/state     the world as JSON (pods with their store, services, memory and
//                            model endpoint; jobs; faults in force; the requests the model
//                            endpoints received)
//   PUT    /sim/v1/scenario  replaces the world with the scenario in the body (its pods placed
//                            in the simulator's pod network, if it has one)
//   GET    /sim/v1/faults    the fault rules in force
//   POST   /sim/v1/faults    adds one fault rule (see faults.hpp)
//   DELETE /sim/v1/faults    removes every rule and releases hanging requests
//   GET    /sim/v1/requests  the host calls received so far, oldest first (request_log.hpp)
//   POST   /sim/v1/pods/{sn}/services/{id}/stop
//                            stops the service on the pod behind the service's back (a crash)
//   DELETE /sim/v1/pods/{sn}/services/{id}
//                            removes it (another tool; a reboot that did not bring it back)
//   POST   /sim/v1/pods/{sn}/offline, POST /sim/v1/pods/{sn}/online
//                            takes the pod offline, and back
//
// Failures answer {"error": text}.
#pragma once

#include <functional>
#include <optional>

#include "http/message.hpp"
#include "sim/faults.hpp"
#include "sim/model_endpoint.hpp"
#include "sim/pod_network.hpp"
#include "sim/request_log.hpp"
#include "sim/world.hpp"

namespace dsx::sim {

inline constexpr std::string_view kControlPrefix = "/sim/v1";

class ControlAPI {
 public:
  // A scenario put through the API has its pods placed in podNetwork, when there is one.
  ControlAPI(World& world, Faults& faults, const RequestLog& requests, ModelEndpoints& endpoints,
             std::optional<PodNetwork> podNetwork, std::function<void()> servicesChanged)
      : world_(world),
        faults_(faults),
        requests_(requests),
        endpoints_(endpoints),
        podNetwork_(podNetwork),
        servicesChanged_(std::move(servicesChanged)) {}

  void serve(http::Request& req, http::Response& res);

 private:
  // The pod changes behind the service's back (/sim/v1/pods/...).
  void changePod(http::Request& req, http::Response& res);

  World& world_;
  Faults& faults_;
  const RequestLog& requests_;
  ModelEndpoints& endpoints_;
  std::optional<PodNetwork> podNetwork_;
  std::function<void()> servicesChanged_;
};

}  // namespace dsx::sim
