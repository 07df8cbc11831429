// The route table, which docs/openapi.yaml describes: every endpoint of the service under "/api/v1"
// and its "/api" alias, the metrics at "/api/v1/metrics" and "/metrics", and the landing page at
// "/". Every answer is counted and timed under the pattern its request matched. (A handler that
// throws is answered 500 by the transport.)
#pragma once

#include <memory>
#include <string>

#include "dsx/api/stream_slots.hpp"
#include "dsx/deployments/deployments.hpp"
#include "dsx/deployments/devices.hpp"
#include "dsx/hostbridge/host_client.hpp"
#include "dsx/records/change_journal.hpp"
#include "http/router.hpp"

namespace dsx::api {

// The components the endpoints call; they must outlive the router.
struct Components {
  Deployments& deployments;
  DeviceListing& devices;
  HostBridge& host;
  ChangeJournal& changes;  // what the event stream reads
  StreamSlots& streams;    // the event streams open
  std::string atriumURL;   // where the landing page's button leads; empty: the box's Atrium
};

std::shared_ptr<http::Router> routes(const Components& c);

}  // namespace dsx::api
