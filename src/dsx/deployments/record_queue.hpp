// Queueing a deployment's record: which earlier record of the pod a new deployment takes over,
// and how a record is rewritten as a freshly queued deployment.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "dsx/hostbridge/device.hpp"
#include "dsx/records/store.hpp"
#include "dsx/settings/deploy_request.hpp"
#include "dsx/settings/deployment_settings.hpp"

namespace dsx {

// The user's record for the pod to queue again: among the "succeeded" and "stopped" ones with no
// run going (hasRun false), the latest by FinishedAt, or StartedAt when it never finished; on
// equal times the first met. Failed and cancelled records are never taken over. The caller
// holds the records lock.
std::shared_ptr<DeploymentRecord> reusableDeploymentLocked(
    const RecordStore& store, const std::string& userID, const std::string& serialNumber,
    const std::function<bool(const std::string& id)>& hasRun);

// Rewrites record as a queued deployment of the settings on device, for userID: every field back
// to a new record's values (keyed with apiKey), keeping the id and a device name the user chose,
// with one log entry "等待部署". A "succeeded" or "stopped" record taken over is kept as the
// new one's Replaced.
void resetDeploymentRecord(DeploymentRecord& record, std::string_view apiKey,
                           const DeploymentSettings& settings, const std::string& userID,
                           const Device& device, const deployRequest& request,
                           int64_t runtimeImageSize);

}  // namespace dsx
