// The parts of a create request that are read before anything is decided: which pods it names
// and which of the user's pods those are.
#pragma once

#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "dsx/deployments/action_result.hpp"
#include "dsx/hostbridge/device.hpp"
#include "dsx/hostbridge/device_cache.hpp"
#include "dsx/hostbridge/host_client.hpp"
#include "dsx/settings/deploy_request.hpp"

namespace dsx {

// The pods a create request names, trimmed, in order: "serialNumbers", else "serialNumber".
// Empty entries and duplicates are refused.
Result<std::vector<std::string>> deploymentSerialNumbers(const deployRequest& req);

// The user's pods for the serial numbers, in order, from the device cache, refreshed from the
// host once when some pod is not in it. Refusals: the refresh failed (HostFailed), a pod not
// bound or not supported (NotFound), a pod offline (Conflict).
ActionResult<std::vector<Device>> resolveDeploymentDevices(
    HostBridge& host, DeviceCache& cache, const Context& ctx, const std::string& userID,
    const std::vector<std::string>& serialNumbers);

}  // namespace dsx
