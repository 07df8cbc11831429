#include "dsx/api/routes.hpp"

#include "dsx/api/deployment_endpoint.hpp"
#include "dsx/api/deployments_endpoint.hpp"
#include "dsx/api/descriptor_endpoint.hpp"
#include "dsx/api/devices_endpoint.hpp"
#include "dsx/api/events_endpoint.hpp"
#include "dsx/api/metrics_endpoint.hpp"
#include "dsx/api/pi_agent_endpoint.hpp"
#include "dsx/api/requirements_endpoint.hpp"
#include "dsx/api/start_endpoint.hpp"
#include "dsx/frame/frame.hpp"
#include "dsx/metrics/route_meter.hpp"

namespace dsx::api {

std::shared_ptr<http::Router> routes(const Components& c) {
  // Every answer is counted and timed under its route's pattern (route_meter.hpp), a 405 too.
  auto router = std::make_shared<http::Router>(metered);
  // Each route under "/api/v1" and its alias.
  auto both = [&](std::string_view method, std::string_view v1, std::string_view alias,
                  const http::Handler& h, bool quick = false) {
    router->handle(method, v1, h, quick);
    router->handle(method, alias, h, quick);
  };
  auto& d = c.deployments;
  constexpr std::string_view any = http::Router::kAnyMethod;

  both(any, "/api/v1/health", "/api/health", health, true);
  both(any, "/api/v1/descriptor", "/api/catalog", descriptor, true);
  both(any, "/api/v1/openapi.yaml", "/api/openapi.yaml", openAPIDocument, true);
  both(any, "/api/v1/devices", "/api/devices", devicesEndpoint(c.devices));
  both("GET", "/api/v1/deployments", "/api/deployments", listDeployments(d));
  both("POST", "/api/v1/deployments", "/api/deployments", createDeployments(d));
  both("GET", "/api/v1/deployments/events", "/api/deployments/events",
       eventsEndpoint(c.changes, c.streams));
  both("GET", "/api/v1/deployments/requirements", "/api/deployments/requirements",
       requirementsEndpoint(c.host));
  both("GET", "/api/v1/deployments/{id}", "/api/deployments/{id}", onDeployment(d, readDeployment));
  both("PATCH", "/api/v1/deployments/{id}", "/api/deployments/{id}",
       onDeployment(d, renameDeployment));
  both("DELETE", "/api/v1/deployments/{id}", "/api/deployments/{id}",
       onDeployment(d, deleteDeployment));
  both("POST", "/api/v1/deployments/{id}/cancel", "/api/deployments/{id}/cancel",
       onDeployment(d, cancelDeployment));
  both("POST", "/api/v1/deployments/{id}/stop", "/api/deployments/{id}/stop",
       onDeployment(d, stopDeployment));
  both("POST", "/api/v1/deployments/{id}/start", "/api/deployments/{id}/start",
       onDeployment(d, startService));
  both("GET", "/api/v1/deployments/{id}/pi-agent-config", "/api/deployments/{id}/pi-agent-config",
       onDeployment(d, piAgentConfig));
  for (std::string_view below : {"/api/v1/deployments/", "/api/deployments/"}) {
    router->handle(any, below, unknownDeploymentPath(below));
  }
  // Not quick: counting the records by status shares their lock with the records file's writes.
  for (std::string_view method : {"GET", "HEAD"}) {
    both(method, "/api/v1/metrics", "/metrics", metricsEndpoint(d));
  }
  router->handle(any, "/", staticPage(c.atriumURL), true);
  return router;
}

}  // namespace dsx::api
