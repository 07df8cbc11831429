/*
 * Gets a user's pods from the host or, failing that, from the cache, settles whether the model is
 * ready on each, and stores the list back. The same list then decides which of the user's finished
 * records are marked accessible. Readiness is filled in before the cache is written, so cached
 * pods carry it too.
 */
#include "dsx/deployments/devices.hpp"

#include <optional>

#include "dsx/hostbridge/device_queries.hpp"

namespace dsx {

Result<std::vector<Device>> DeviceListing::list(const Context& ctx, const std::string& userID) {
  auto fetched = questions_.devices(ctx, userID);
  std::vector<Device> devices;
  if (fetched) {
    devices = std::move(*fetched);
  } else {
    devices = cache_.list(userID);
    // An empty list is an error just on this path; when the host itself answers with no pods, that
    // empty list replaces the cached one.
    if (devices.empty()) return fail(fetched.error());
  }

  refreshModelReady(ctx, devices, userID);

  cache_.put(userID, devices);
  records_.editOwnedBy(userID, [&](RecordStore& store) {
    bool changed = false;
    for (auto& [id, record] : store.records()) {
      if (record->UserID != userID || !statusRequeuedByDeployment(record->Status)) continue;
      // A succeeded record whose pod answered that the model does not run stays inaccessible.
      const bool runs = record->Status != kStatusSucceeded || record->ServiceState.empty() ||
                        record->ServiceState == kServiceRunning;
      for (const auto& d : devices) {
        const bool accessible = d.Online && runs;
        // A record whose pod is not in the list keeps its flag. Skipping equal values leaves
        // changed false when nothing differs, which spares the write below.
        if (d.SerialNumber != record->SerialNumber || record->Accessible == accessible) continue;
        record->Accessible = accessible;
        changed = true;
      }
    }
    // A failed write is logged and caught up by the next one.
    if (changed) (void)store.flushLocked();
    return changed;
  });
  return devices;
}

void DeviceListing::refreshModelReady(const Context& ctx, std::vector<Device>& devices,
                                      const std::string& userID) {
  if (devices.empty()) return;
  auto [bounded, cancel] = Context::withTimeout(ctx, timings_.deviceModelStatusBound);
  // Every online pod is asked at once; the waits below then add up to the slowest answer.
  std::vector<std::optional<PodQuestions::ModelStatusAsked>> asked;
  // Offline pods get an empty entry, which keeps asked and devices on the same index.
  for (const auto& device : devices) {
    asked.push_back(device.Online ? std::optional(questions_.askModelStatus(bounded, userID,
                                                                            device.SerialNumber))
                                  : std::nullopt);
  }
  for (size_t i = 0; i < devices.size(); ++i) {
    std::optional<bool> ready;
    if (asked[i]) {
      auto status = questions_.modelStatus(bounded, *asked[i]);
      if (status.ok()) ready = status.value.Ready;
    }
    // A pod's own "not ready" stands even if a finished record exists; the records decide just
    // where no answer came.
    devices[i].ModelReady =
        ready ? *ready : hasSuccessfulDeployment(devices[i].SerialNumber, userID);
  }
  cancel();
}

bool DeviceListing::hasSuccessfulDeployment(const std::string& serialNumber,
                                            const std::string& userID) const {
  return records_.any([&](const DeploymentRecord& r) {
    return r.UserID == userID && r.SerialNumber == serialNumber &&
           statusRequeuedByDeployment(r.Status);
  });
}

}  // namespace dsx
