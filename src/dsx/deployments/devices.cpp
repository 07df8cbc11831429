#include "dsx/deployments/devices.hpp"

#include <functional>
#include <system_error>
#include <thread>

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
  records_.edit([&](RecordStore& store) {
    bool changed = false;
    for (auto& [id, record] : store.records()) {
      if (record->UserID != userID || !statusRequeuedByDeployment(record->Status)) continue;
      for (const auto& d : devices) {
        if (d.SerialNumber != record->SerialNumber || record->Accessible == d.Online) continue;
        record->Accessible = d.Online;
        changed = true;
      }
    }
    // A failed write is logged and caught up by the next one.
    if (changed) (void)store.flushLocked();
  });
  return devices;
}

void DeviceListing::refreshModelReady(const Context& ctx, std::vector<Device>& devices,
                                      const std::string& userID) {
  if (devices.empty()) return;
  auto [bounded, cancel] = Context::withTimeout(ctx, timings_.deviceModelStatusBound);
  auto ask = [this, &userID, ctx = bounded](Device& device) {
    auto status = questions_.modelStatus(ctx, userID, device.SerialNumber);
    device.ModelReady =
        status.ok() ? status.value.Ready : hasSuccessfulDeployment(device.SerialNumber, userID);
  };
  {
    std::vector<std::jthread> queries;  // joined when the block ends, whatever happens
    for (auto& device : devices) {
      if (!device.Online) {
        device.ModelReady = hasSuccessfulDeployment(device.SerialNumber, userID);
        continue;
      }
      try {
        queries.emplace_back(ask, std::ref(device));
      } catch (const std::system_error&) {
        ask(device);  // no thread to be had: asked here instead
      }
    }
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
