#include "dsx/api/metrics_endpoint.hpp"

#include <algorithm>
#include <array>

#include "core/metrics/process_metrics.hpp"
#include "core/metrics/text_format.hpp"
#include "dsx/metrics/service_metrics.hpp"
#include "dsx/records/record.hpp"

namespace dsx::api {

namespace {

constexpr std::array<std::string_view, 7> kStatuses = {
    kStatusQueued, kStatusDeploying, kStatusStarting, kStatusSucceeded,
    kStatusFailed, kStatusCanceled,  kStatusStopped};

void writeDeploymentsByStatus(metrics::TextWriter& out, const Deployments& deployments) {
  auto counts = deployments.countByStatus();
  out.family("vela_dsx_deployments", "gauge", "Deployment records by status.");
  uint64_t other = 0;
  for (const auto& [status, n] : counts) {
    if (std::find(kStatuses.begin(), kStatuses.end(), status) == kStatuses.end()) other += n;
  }
  for (auto status : kStatuses) {
    auto it = counts.find(status);
    const metrics::Label label{"status", status};
    out.sample("vela_dsx_deployments", {&label, 1},
               static_cast<uint64_t>(it != counts.end() ? it->second : 0));
  }
  const metrics::Label label{"status", "other"};
  out.sample("vela_dsx_deployments", {&label, 1}, other);
}

void writeServiceStates(metrics::TextWriter& out, const Deployments& deployments) {
  auto counts = deployments.countByServiceState();
  out.family("vela_dsx_service_state", "gauge",
             "Succeeded deployment records by whether their model service runs on the pod.");
  for (auto state : {kServiceRunning, kServiceNotRunning, kServiceUnknown}) {
    auto it = counts.find(state);
    const metrics::Label label{"state", state};
    out.sample("vela_dsx_service_state", {&label, 1},
               static_cast<uint64_t>(it != counts.end() ? it->second : 0));
  }
}

}  // namespace

http::Handler metricsEndpoint(const Deployments& deployments) {
  return [&deployments](http::Request& req, http::Response& res) {
    if (req.method() != "GET" && req.method() != "HEAD") {
      return res.result(http::Status::method_not_allowed);
    }
    metrics::TextWriter out;
    writeDeploymentsByStatus(out, deployments);
    writeServiceStates(out, deployments);
    serviceMetrics().registry.write(out);
    metrics::writeProcessMetrics(out);
    res.result(http::Status::ok);
    res.set(http::Field::content_type, metrics::kTextContentType);
    res.body() = out.text();
  };
}

}  // namespace dsx::api
