#include "dsx/api/routes.hpp"

#include "dsx/api/deployment_endpoint.hpp"
#include "dsx/api/deployments_endpoint.hpp"
#include "dsx/api/descriptor_endpoint.hpp"
#include "dsx/api/devices_endpoint.hpp"
#include "dsx/api/events_endpoint.hpp"
#include "dsx/api/metrics_endpoint.hpp"
#include "dsx/api/requirements_endpoint.hpp"
#include "dsx/frame/frame.hpp"
#include "dsx/metrics/route_meter.hpp"

namespace dsx::api {

std::shared_ptr<http::Router> routes(const Components& c) {
  auto router = std::make_shared<http::Router>();
  // Every route is counted and timed under its own pattern (route_meter.hpp).
  auto route = [&](std::string_view pattern, http::Handler h, bool quick) {
    router->handle(std::string(pattern), metered(std::string(pattern), std::move(h)), quick);
  };
  auto both = [&](std::string_view v1, std::string_view alias, const http::Handler& h, bool quick) {
    route(v1, h, quick);
    route(alias, h, quick);
  };
  both("/api/v1/health", "/api/health", health, true);
  both("/api/v1/descriptor", "/api/catalog", descriptor, true);
  both("/api/v1/openapi.yaml", "/api/openapi.yaml", openAPIDocument, true);
  both("/api/v1/devices", "/api/devices", devicesEndpoint(c.devices), false);
  both("/api/v1/deployments", "/api/deployments", deploymentsEndpoint(c.deployments), false);
  // Every path below the collection names one deployment; the longer requirements pattern
  // wins over it.
  both("/api/v1/deployments/", "/api/deployments/", deploymentEndpoint(c.deployments), false);
  both("/api/v1/deployments/events", "/api/deployments/events",
       eventsEndpoint(c.changes, c.streams), false);
  both("/api/v1/deployments/requirements", "/api/deployments/requirements",
       requirementsEndpoint(c.deployments), false);
  // Not quick: counting the records by status shares their lock with the records file's writes.
  both("/api/v1/metrics", "/metrics", metricsEndpoint(c.deployments), false);
  route("/", staticPage(c.atriumURL), true);
  return router;
}

}  // namespace dsx::api
