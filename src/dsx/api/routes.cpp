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
  constexpr std::string_view any = http::Router::kAnyMethod;
  auto& d = c.deployments;
  struct Route {
    std::string_view method, path, alias;
    http::Handler handler;
    bool quick = false;
  };
  const Route table[] = {
      {any, "/api/v1/health", "/api/health", health, true},
      {any, "/api/v1/descriptor", "/api/catalog", descriptor, true},
      {any, "/api/v1/openapi.yaml", "/api/openapi.yaml", openAPIDocument, true},
      {any, "/api/v1/devices", "/api/devices", devicesEndpoint(c.devices)},
      {"GET", "/api/v1/deployments", "/api/deployments", listDeployments(d)},
      {"POST", "/api/v1/deployments", "/api/deployments", createDeployments(d)},
      {"GET", "/api/v1/deployments/events", "/api/deployments/events",
       eventsEndpoint(c.changes, c.streams)},
      {"GET", "/api/v1/deployments/requirements", "/api/deployments/requirements",
       requirementsEndpoint(d)},
      {"GET", "/api/v1/deployments/{id}", "/api/deployments/{id}", onDeployment(d, readDeployment)},
      {"PATCH", "/api/v1/deployments/{id}", "/api/deployments/{id}",
       onDeployment(d, renameDeployment)},
      {"DELETE", "/api/v1/deployments/{id}", "/api/deployments/{id}",
       onDeployment(d, deleteDeployment)},
      {"POST", "/api/v1/deployments/{id}/cancel", "/api/deployments/{id}/cancel",
       onDeployment(d, cancelDeployment)},
      {"POST", "/api/v1/deployments/{id}/stop", "/api/deployments/{id}/stop",
       onDeployment(d, stopDeployment)},
      {"POST", "/api/v1/deployments/{id}/start", "/api/deployments/{id}/start",
       onDeployment(d, startService)},
      {"GET", "/api/v1/deployments/{id}/pi-agent-config", "/api/deployments/{id}/pi-agent-config",
       onDeployment(d, piAgentConfig)},
      // Not quick: counting the records by status shares their lock with the records file's
      // writes.
      {"GET", "/api/v1/metrics", "/metrics", metricsEndpoint(d)},
      {"HEAD", "/api/v1/metrics", "/metrics", metricsEndpoint(d)},
  };

  // Every answer is counted and timed under its route's pattern (route_meter.hpp), a 405 too.
  auto router = std::make_shared<http::Router>(metered);
  for (const Route& r : table) {
    router->handle(r.method, r.path, r.handler, r.quick);
    router->handle(r.method, r.alias, r.handler, r.quick);
  }
  for (std::string_view below : {"/api/v1/deployments/", "/api/deployments/"}) {
    router->handle(any, below, unknownDeploymentPath(below));
  }
  router->handle(any, "/", staticPage(c.atriumURL), true);
  return router;
}

}  // namespace dsx::api
