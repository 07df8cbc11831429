/*
 * Chooses the record a new deployment takes over and rewrites a record in place as queued. The
 * choice hands back the store's own shared object, not a copy, so a rewrite through it changes the
 * stored record. The rewrite builds the new state aside and replaces the old one last, because the
 * id, name and status are read from it until then.
 */
#include "dsx/deployments/record_queue.hpp"

#include "core/strings.hpp"
#include "dsx/catalog/runtime_image.hpp"
#include "dsx/config/deployment_mode.hpp"

namespace dsx {

namespace {

// A record never finished and started at 11:00 ranks above one finished at 10:00.
const Time& referenceTime(const DeploymentRecord& r) {
  return r.FinishedAt.isZero() ? r.StartedAt : r.FinishedAt;
}

}  // namespace

std::shared_ptr<DeploymentRecord> reusableDeploymentLocked(
    const RecordStore& store, const std::string& userID, const std::string& serialNumber,
    const std::function<bool(const std::string& id)>& hasRun) {
  std::shared_ptr<DeploymentRecord> best;
  for (const auto& [id, r] : store.records()) {
    if (r->UserID != userID || r->SerialNumber != serialNumber) continue;
    if (!statusRequeuedByDeployment(r->Status) || hasRun(id)) continue;
    if (!best || referenceTime(*best) < referenceTime(*r)) best = r;
  }
  return best;
}

void resetDeploymentRecord(DeploymentRecord& record, std::string_view apiKey,
                           const DeploymentSettings& settings, const std::string& userID,
                           const Device& device, const deployRequest& request,
                           int64_t runtimeImageSize) {
  // A name of only spaces trims to empty and gives way to the device's.
  std::string chosenName = trimmed(record.DeviceName);
  DeploymentRecord fresh = newDeploymentRecord(apiKey);
  fresh.ID = record.ID;
  fresh.SerialNumber = device.SerialNumber;
  fresh.DeviceModel = device.Model;
  fresh.DeviceName = chosenName.empty() ? device.Name : chosenName;
  // The older form leaves Concurrency and ContextLength at a new record's values.
  if (settings.OlderForm) {
    fresh.Mode = request.Mode;
    fresh.MaxNumSeqs = static_cast<int>(settings.Concurrency);
  } else {
    fresh.Mode = config::kModeCustom;
    fresh.MaxNumSeqs = static_cast<int>(settings.Concurrency);
    fresh.Concurrency = static_cast<int>(settings.Concurrency);
    fresh.ContextLength = static_cast<int>(settings.ContextLength);
  }
  fresh.ModelProvider = settings.ModelProvider;
  fresh.Image = releaseImageReference();
  fresh.StartedAt = Time::now();
  fresh.Accessible = device.Online;
  fresh.DiskUsageBytes = runtimeImageSize;
  fresh.ReclaimableBytes = runtimeImageSize;
  appendDeploymentLogText(fresh, kMessageQueued);
  fresh.StopExisting = request.StopExisting;
  fresh.StopProtected = request.StopProtected;
  fresh.ProtectedProcessIDs = request.ProtectedProcessIDs;
  fresh.UserID = userID;
  // Clearing Replaced first keeps the history one deep: when C takes over B, which had replaced A,
  // C holds B alone.
  if (statusRequeuedByDeployment(record.Status)) {
    record.Replaced.clear();
    record.ServiceState.clear();  // live, asked again once the record is back
    fresh.Replaced.push_back(std::move(record));
  }
  // After the move into Replaced the old record's contents are unspecified, so nothing may read it
  // before this assignment.
  record = std::move(fresh);
}

}  // namespace dsx
