// The metrics endpoint (GET and HEAD): the service's metrics in the Prometheus text format
// (version 0.0.4), to anyone, no identity needed.
//
// What it writes: the deployments by status (vela_dsx_deployments, every status of the record
// vocabulary, a record with an unknown status under "other"), counted when the scrape comes;
// every family of the service's metrics (service_metrics.hpp); the transport's handler threads
// (now, and started ever); the process's own figures.
#pragma once

#include "dsx/deployments/deployments.hpp"
#include "http/message.hpp"

namespace dsx::api {

http::Handler metricsEndpoint(const Deployments& deployments);

}  // namespace dsx::api
