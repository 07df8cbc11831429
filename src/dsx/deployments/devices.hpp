// The user's pods: the devices endpoint, the per-user device cache and model readiness.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "dsx/hostbridge/device.hpp"
#include "http/message.hpp"

namespace dsx {

class Server;

// GET (any method) "/api/v1/devices": the user's supported pods with their model readiness.
// When the host fails, the user's cached list is answered instead (502 when there is none).
// Listing also brings the reachability of the user's finished records up to date.
void listDevices(Server& s, http::Request& req, http::Response& res);

// Fills in ModelReady: online pods are asked for their model store, all at once and bounded
// together; offline pods, and pods whose query fails, fall back to the user's records.
void refreshModelReady(Server& s, const Context& ctx, std::vector<Device>& devices,
                       const std::string& userID);

// The user has a "succeeded" or "stopped" record for the pod. Takes mu for reading.
bool hasSuccessfulDeployment(Server& s, std::string_view serialNumber, std::string_view userID);

// The pod from the user's cached device list. Takes mu for reading.
std::optional<Device> findDevice(Server& s, std::string_view serialNumber, std::string_view userID);

}  // namespace dsx
