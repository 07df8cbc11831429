#include "dsx/deployments/devices.hpp"

#include <functional>

#include "dsx/hostbridge/device_queries.hpp"

namespace dsx {

Result<std::vector<Device>> DeviceListing::list(const Context& ctx, const std::string& userID) {
  auto fetched = questions_.devices(ctx, userID);
  std::vector<Device> devices;
  if (fetched) {
    devices = std::move(*fetched);
  } else {
    devices = cache_.list(userID);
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
  std::vector<Device*> online;
  std::vector<std::function<Result<bool>(const Context&)>> jobs;
  for (auto& device : devices) {
    if (!device.Online) {
      device.ModelReady = hasSuccessfulDeployment(device.SerialNumber, userID);
      continue;
    }
    online.push_back(&device);
    // The job owns its copies: it may outlive a request whose context ended.
    jobs.push_back([&questions = questions_, userID,
                    serial = device.SerialNumber](const Context& c) -> Result<bool> {
      auto status = questions.modelStatus(c, userID, serial);
      if (!status.ok()) return fail(*status.error);
      return status.value.Ready;
    });
  }
  auto ready = workers_.map<bool>(bounded, std::move(jobs));
  cancel();
  for (size_t i = 0; i < online.size(); ++i) {
    online[i]->ModelReady =
        ready[i] ? *ready[i] : hasSuccessfulDeployment(online[i]->SerialNumber, userID);
  }
}

bool DeviceListing::hasSuccessfulDeployment(const std::string& serialNumber,
                                            const std::string& userID) const {
  return records_.any([&](const DeploymentRecord& r) {
    return r.UserID == userID && r.SerialNumber == serialNumber &&
           statusRequeuedByDeployment(r.Status);
  });
}

}  // namespace dsx
