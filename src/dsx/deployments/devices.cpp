#include "dsx/deployments/devices.hpp"

#include <mutex>
#include <shared_mutex>
#include <thread>

#include "dsx/hostbridge/device_queries.hpp"
#include "dsx/server.hpp"
#include "http/json_io.hpp"

namespace dsx {

void listDevices(Server& s, http::Request& req, http::Response& res) {
  std::string userID = http::requestUserID(req);
  if (userID.empty()) {
    http::writeError(res, http::Status::unauthorized, "user identity is required");
    return;
  }
  auto fetched = fetchDevices(s.host(), req.context(), userID);
  std::vector<Device> devices;
  if (fetched) {
    devices = std::move(*fetched);
  } else {
    {
      std::shared_lock lock(s.mu());
      auto it = s.devices().find(userID);
      if (it != s.devices().end()) devices = it->second;
    }
    if (devices.empty()) {
      http::writeError(res, http::Status::bad_gateway, fetched.error());
      return;
    }
  }

  refreshModelReady(s, req.context(), devices, userID);

  {
    std::unique_lock lock(s.mu());
    s.devices()[userID] = devices;
    bool changed = false;
    for (auto& [id, record] : s.records().records()) {
      if (record->UserID != userID || !statusRequeuedByDeployment(record->Status)) continue;
      for (const auto& d : devices) {
        if (d.SerialNumber != record->SerialNumber || record->Accessible == d.Online) continue;
        record->Accessible = d.Online;
        changed = true;
      }
    }
    // A failed write is caught up by the next one.
    if (changed) (void)s.records().flushLocked();
  }
  http::writeJSON(res, http::Status::ok, devices);
}

void refreshModelReady(Server& s, const Context& ctx, std::vector<Device>& devices,
                       const std::string& userID) {
  if (devices.empty()) return;
  auto [bounded, cancel] = Context::withTimeout(ctx, s.timings().deviceModelStatusBound);
  std::vector<std::thread> queries;
  for (auto& device : devices) {
    if (!device.Online) {
      device.ModelReady = hasSuccessfulDeployment(s, device.SerialNumber, userID);
      continue;
    }
    queries.emplace_back([&s, &device, &userID, ctx = bounded] {
      auto status = fetchModelStatus(s.host(), ctx, userID, device.SerialNumber);
      device.ModelReady = status.ok() ? status.value.Ready
                                      : hasSuccessfulDeployment(s, device.SerialNumber, userID);
    });
  }
  for (auto& q : queries)
    q.join();
  cancel();
}

bool hasSuccessfulDeployment(Server& s, std::string_view serialNumber, std::string_view userID) {
  std::shared_lock lock(s.mu());
  for (const auto& [id, record] : s.records().records()) {
    if (record->UserID == userID && record->SerialNumber == serialNumber &&
        statusRequeuedByDeployment(record->Status)) {
      return true;
    }
  }
  return false;
}

std::optional<Device> findDevice(Server& s, std::string_view serialNumber,
                                 std::string_view userID) {
  return s.cachedDevice(std::string(userID), std::string(serialNumber));
}

}  // namespace dsx
