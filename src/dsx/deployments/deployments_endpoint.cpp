/*
 * Turns a GET into the caller's record list and a POST into queued deployments, refusing a request
 * without a user identity before either. A POST passes a chain of checks (settings, serial
 * numbers, pods, confirmed process ids, memory), and the first that fails answers the request, so
 * a refusal queues nothing. The server's mutex guards the records and the device cache; it is
 * taken here just to copy or replace entries and released before the host is asked.
 */
#include "dsx/deployments/deployments_endpoint.hpp"

#include <algorithm>
#include <set>

#include "core/strings.hpp"
#include "dsx/deployments/deployments.hpp"
#include "dsx/deployments/devices.hpp"
#include "dsx/deployments/enrichment.hpp"
#include "dsx/deployments/memory_admission.hpp"
#include "dsx/hostbridge/device_queries.hpp"
#include "dsx/memory/fetch_assessment.hpp"
#include "dsx/memory/process_ids.hpp"
#include "dsx/server.hpp"
#include "dsx/settings/deployment_settings.hpp"
#include "http/json_io.hpp"

namespace dsx {

namespace {

using HTTPStatus = http::Status;

void listDeployments(Server& s, http::Request& req, http::Response& res,
                     const std::string& userID) {
  std::vector<DeploymentRecord> list;
  {
    // The records are copied under the shared lock, so that enriching them, which may wait for
    // pods, runs without it and changes the copies, not the stored records.
    std::shared_lock lock(s.mu());
    for (const auto& [id, r] : s.records().records()) {
      if (r->UserID == userID) list.push_back(cloneDeploymentRecord(*r));
    }
  }
  enrichDeploymentRecords(s.host(), req.context(), list, userID, s.apiKey());
  // The comparison is turned round to put the latest StartedAt first; records with equal values
  // come in no fixed order, since std::sort is not stable.
  std::sort(list.begin(), list.end(),
            [](const auto& a, const auto& b) { return b.StartedAt < a.StartedAt; });
  http::writeJSON(res, HTTPStatus::ok, list);
}

void createDeployments(Server& s, http::Request& req, http::Response& res,
                       const std::string& userID) {
  deployRequest body;
  if (auto decoded = http::decodeJSON(req, body); !decoded) {
    return http::writeError(res, HTTPStatus::bad_request, decoded.error());
  }
  auto settings = normalizeDeploymentSettings(body);
  if (!settings) return http::writeError(res, HTTPStatus::bad_request, settings.error());
  auto serials = deploymentSerialNumbers(body);
  if (!serials) return http::writeError(res, HTTPStatus::bad_request, serials.error());
  auto devices = resolveDeploymentDevices(s, req.context(), userID, *serials);
  if (!devices) return http::writeError(res, devices.error().status, devices.error().error);
  auto protectedIDs = normalizeProcessIDs(body.ProtectedProcessIDs);
  if (!protectedIDs) return http::writeError(res, HTTPStatus::bad_request, protectedIDs.error());
  const std::set<std::string> confirmed(protectedIDs->begin(), protectedIDs->end());

  // Filled in the order of devices, so both lists share an index. The pods are asked one after
  // another with the normalized context length, and the first failure ends the request: if the
  // second of three fails, the third is not asked.
  std::vector<memoryAssessment> assessments;
  for (const auto& device : *devices) {
    auto a = fetchMemoryAssessment(s.host(), req.context(), userID, device.SerialNumber,
                                   settings->ContextLength);
    if (!a) return http::writeError(res, HTTPStatus::bad_gateway, a.error());
    assessments.push_back(std::move(*a));
  }
  // Must come before the queue call, which moves devices and assessments away. A refusal is itself
  // the body of the 409.
  if (auto refusal = memoryAdmission(*devices, assessments, body.StopExisting, body.StopProtected,
                                     confirmed, *serials)) {
    return http::writeJSON(res, HTTPStatus::conflict, *refusal);
  }

  auto queued = s.deployments().queue(QueueOrder{.userID = userID,
                                                 .settings = *settings,
                                                 .request = body,
                                                 .devices = std::move(*devices),
                                                 .assessments = std::move(assessments)});
  if (!queued) {
    // A busy deployment's id tells a conflict, answered 409 with that id, from other failures,
    // answered 500.
    if (!queued.error().busyDeploymentID.empty()) {
      JSONFields busy{{"error", queued.error().error.text()},
                      {"deploymentId", queued.error().busyDeploymentID}};
      return http::writeJSON(res, HTTPStatus::conflict, busy);
    }
    return http::writeError(res, HTTPStatus::internal_server_error, queued.error().error);
  }
  // The answer's shape follows the number of pods, not the field that named them: serialNumbers
  // ["A"] gets a bare record, ["A", "B"] an object with a "records" list.
  if (serials->size() == 1) return http::writeJSON(res, HTTPStatus::accepted, queued->front());
  JSONFields many{{"records", json::toJSON(*queued)}};
  http::writeJSON(res, HTTPStatus::accepted, many);
}

}  // namespace

void deployments(Server& s, http::Request& req, http::Response& res) {
  std::string userID = http::requestUserID(req);
  if (userID.empty()) {
    return http::writeError(res, HTTPStatus::unauthorized, "user identity is required");
  }
  if (req.method() == "GET") return listDeployments(s, req, res, userID);
  if (req.method() == "POST") return createDeployments(s, req, res, userID);
  res.result(HTTPStatus::method_not_allowed);
}

Result<std::vector<std::string>> deploymentSerialNumbers(const deployRequest& req) {
  std::vector<std::string> given = req.SerialNumbers;
  // The single field counts just when the list is empty; a blank one is taken as absent and ends
  // in the "required" refusal below.
  if (given.empty() && !isBlank(req.SerialNumber)) given = {req.SerialNumber};
  if (given.empty()) return fail("serialNumber or serialNumbers is required");
  std::vector<std::string> out;
  for (const auto& entry : given) {
    std::string serial = trimmed(entry);
    if (serial.empty()) return fail("serialNumbers cannot contain an empty value");
    // Compared after trimming, so "A" and " A " are duplicates. The linear search keeps the
    // caller's order in out.
    if (std::find(out.begin(), out.end(), serial) != out.end()) {
      return fail("serial number " + dsx::quoted(serial) + " is duplicated");
    }
    out.push_back(std::move(serial));
  }
  return out;
}

std::expected<std::vector<Device>, StatusError> resolveDeploymentDevices(
    Server& s, const Context& ctx, const std::string& userID,
    const std::vector<std::string>& serialNumbers) {
  // Keeps an empty slot for a pod not found, so found[i] belongs to serialNumbers[i] in both
  // looks.
  auto lookAll = [&] {
    std::vector<std::optional<Device>> found;
    for (const auto& sn : serialNumbers)
      found.push_back(findDevice(s, sn, userID));
    return found;
  };
  auto found = lookAll();
  if (std::ranges::any_of(found, [](const auto& d) { return !d.has_value(); })) {
    auto fetched = fetchDevices(s.host(), ctx, userID);
    if (!fetched) {
      return std::unexpected(StatusError{HTTPStatus::bad_gateway,
                                         Error::wrap("刷新已绑定算力舱失败: ", fetched.error())});
    }
    {
      // The fetched list replaces the user's whole cache entry, which drops pods the host no
      // longer reports. The lock ends with this block, before the second look.
      std::unique_lock lock(s.mu());
      s.devices()[userID] = std::move(*fetched);
    }
    found = lookAll();
  }
  std::vector<Device> devices;
  // Pods are judged in request order and the first unfit one decides the answer: an offline pod
  // followed by an unbound one gives 409, not 404.
  for (size_t i = 0; i < serialNumbers.size(); ++i) {
    if (!found[i]) {
      return std::unexpected(StatusError{
          HTTPStatus::not_found, Error("算力舱 " + serialNumbers[i] + " 未绑定或不受支持")});
    }
    if (!found[i]->Online) {
      return std::unexpected(StatusError{
          HTTPStatus::conflict, Error("算力舱 " + found[i]->NameOrSerial() + " 当前离线")});
    }
    devices.push_back(std::move(*found[i]));
  }
  return devices;
}

}  // namespace dsx
