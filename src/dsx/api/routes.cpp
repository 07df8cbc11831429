#include "dsx/api/routes.hpp"

#include "dsx/api/deployment_endpoint.hpp"
#include "dsx/api/deployments_endpoint.hpp"
#include "dsx/api/descriptor_endpoint.hpp"
#include "dsx/api/devices_endpoint.hpp"
#include "dsx/api/events_endpoint.hpp"
#include "dsx/api/requirements_endpoint.hpp"
#include "dsx/frame/frame.hpp"

namespace dsx::api {

std::shared_ptr<http::Router> routes(const Components& c) {
  auto router = std::make_shared<http::Router>();
  auto both = [&](std::string_view v1, std::string_view alias, http::Handler h, bool quick) {
    router->handle(std::string(v1), h, quick);
    router->handle(std::string(alias), std::move(h), quick);
  };
  both("/api/v1/health", "/api/health", health, true);
  both("/api/v1/descriptor", "/api/catalog", descriptor, true);
  both("/api/v1/devices", "/api/devices", devicesEndpoint(c.devices), false);
  both("/api/v1/deployments", "/api/deployments", deploymentsEndpoint(c.deployments), false);
  // Every path below the collection names one deployment; the longer requirements pattern
  // wins over it.
  both("/api/v1/deployments/", "/api/deployments/", deploymentEndpoint(c.deployments), false);
  both("/api/v1/deployments/events", "/api/deployments/events", eventsEndpoint(c.changes), false);
  both("/api/v1/deployments/requirements", "/api/deployments/requirements",
       requirementsEndpoint(c.host), false);
  router->handle("/", staticPage, true);
  return router;
}

}  // namespace dsx::api
