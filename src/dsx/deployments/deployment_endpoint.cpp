/*
 * Serves HTTP requests on a single deployment: the path is split into a record id and an optional
 * action, the caller is identified, and one handler does the work. The handlers here look the
 * record up through ownedRecordLocked under the server's records lock, change the stored object in
 * place, write the store and answer with a clone. Stop and delete talk to the host between two
 * locked sections, carrying only copied values across the gap. Cancel and delete also end the
 * record's run, after the lock is released. Starting a service and the Pi Agent configuration are
 * handed on to their own endpoints.
 */
#include "dsx/deployments/deployment_endpoint.hpp"

#include <mutex>
#include <shared_mutex>
#include <vector>

#include "core/strings.hpp"
#include "dsx/catalog/model_service.hpp"
#include "dsx/deployments/service_directory.hpp"
#include "dsx/deployments/start_endpoint.hpp"
#include "dsx/hostbridge/device_queries.hpp"
#include "dsx/piagent/pi_agent_endpoint.hpp"
#include "dsx/server.hpp"
#include "http/json_io.hpp"

namespace dsx {

namespace {

using HTTPStatus = http::Status;

constexpr std::string_view kPrefixV1 = "/api/v1/deployments/";
constexpr std::string_view kPrefixAlias = "/api/deployments/";
// 1 << 20 is 1048576 bytes, or 1 MiB: at most this much of a host's error answer is examined.
constexpr size_t kMaxHostErrorBody = 1 << 20;

struct deploymentUpdateRequest {
  std::string DeviceName;
  static constexpr auto jsonFields() {
    return std::make_tuple(json::field("deviceName", &deploymentUpdateRequest::DeviceName));
  }
};

void notFound(http::Response& res) {
  http::writeError(res, HTTPStatus::not_found, kDeploymentNotFound);
}

void readDeployment(Server& s, http::Response& res, const std::string& id,
                    const std::string& userID) {
  // A shared lock lets other readers in while keeping out writers, which take the lock
  // exclusively. It is held until the answer is written, because r points at the stored record.
  std::shared_lock lock(s.mu());
  auto r = ownedRecordLocked(s.records(), id, userID);
  if (!r) return notFound(res);
  http::writeJSON(res, HTTPStatus::ok, cloneDeploymentRecord(*r));
}

void updateDeployment(Server& s, http::Request& req, http::Response& res, const std::string& id,
                      const std::string& userID) {
  deploymentUpdateRequest body;
  if (auto decoded = http::decodeJSON(req, body); !decoded) {
    return http::writeError(res, HTTPStatus::bad_request, decoded.error());
  }
  // Trimmed before both checks, so a name of spaces counts as empty and surrounding blanks do not
  // use up the length limit.
  std::string name = trimmed(body.DeviceName);
  if (name.empty()) {
    return http::writeError(res, HTTPStatus::bad_request, "device name must not be empty");
  }
  // The limit counts code points, not bytes: 80 Chinese characters of three bytes each take 240
  // bytes and pass, while 81 ASCII letters are refused.
  if (codePointCount(name) > kMaxDeviceNameCodePoints) {
    return http::writeError(res, HTTPStatus::bad_request, "device name is too long");
  }

  std::unique_lock lock(s.mu());
  auto r = ownedRecordLocked(s.records(), id, userID);
  if (!r) return notFound(res);
  // The old label is kept so that a failed write can put it back, leaving memory in step with what
  // was last stored.
  std::string before = std::exchange(r->DeviceName, std::move(name));
  if (auto written = s.records().flushLocked(); !written) {
    r->DeviceName = std::move(before);
    return http::writeError(res, HTTPStatus::internal_server_error, written.error());
  }
  http::writeJSON(res, HTTPStatus::ok, cloneDeploymentRecord(*r));
}

void cancelDeployment(Server& s, http::Response& res, const std::string& id,
                      const std::string& userID) {
  DeploymentRecord answer;
  {
    std::unique_lock lock(s.mu());
    auto r = ownedRecordLocked(s.records(), id, userID);
    if (!r) return notFound(res);
    // A deployment past these two states is answered unchanged with 200, so repeating a cancel
    // does no harm.
    if (r->Status != kStatusQueued && r->Status != kStatusDeploying) {
      return http::writeJSON(res, HTTPStatus::ok, cloneDeploymentRecord(*r));
    }
    // The whole record is copied because the status, the message, the finish data and the log all
    // change before the write can fail.
    const DeploymentRecord before = *r;
    r->Status = kStatusCanceled;
    r->Stage = kStageCanceled;
    r->Message = "部署已中止";
    markFinished(*r);
    appendDeploymentLog(*r);
    if (auto written = s.records().flushLocked(); !written) {
      // The run goes on, so the record must not claim otherwise.
      *r = before;
      return http::writeError(res, HTTPStatus::internal_server_error, written.error());
    }
    answer = cloneDeploymentRecord(*r);
  }
  // Reached only once the canceled state is written and the block above has released the lock. In
  // the other order, a failed write would leave a record claiming work whose run had been ended.
  s.deployments().cancel(id);
  http::writeJSON(res, HTTPStatus::ok, answer);
}

void stopService(Server& s, http::Request& req, http::Response& res, const std::string& id,
                 const std::string& userID) {
  if (req.method() != "POST") return res.result(HTTPStatus::method_not_allowed);
  std::string serial;
  {
    std::unique_lock lock(s.mu());
    auto r = ownedRecordLocked(s.records(), id, userID);
    if (!r) return notFound(res);
    // A record already stopped is accepted too, so a stop can be repeated.
    if (r->Status != kStatusSucceeded && r->Status != kStatusStopped) {
      return http::writeError(res, HTTPStatus::conflict, "只有已启动的 AI 模型可以停止");
    }
    // Copied out because the host call below runs without the lock, when the record may change or
    // be erased.
    serial = r->SerialNumber;
  }

  // The record is changed only after the host agreed, so a failure here leaves it as it was.
  if (auto stopped = stopDeviceProcesses(s.host(), req.context(), userID, serial,
                                         {std::string(kModelServiceID)});
      !stopped) {
    return http::writeError(res, HTTPStatus::bad_gateway,
                            Error::wrap("停止 AI 模型失败: ", stopped.error()));
  }

  std::unique_lock lock(s.mu());
  auto r = ownedRecordLocked(s.records(), id, userID);
  if (!r) return notFound(res);
  r->Status = kStatusStopped;
  r->Stage = kStageStopped;
  r->Message = "AI 模型已停止，模型文件已保留";
  r->Accessible = false;
  r->MemoryUsageBytes = 0;
  markFinished(*r);
  appendDeploymentLog(*r);
  if (auto written = s.records().flushLocked(); !written) {
    return http::writeError(res, HTTPStatus::internal_server_error, written.error());
  }
  http::writeJSON(res, HTTPStatus::ok, cloneDeploymentRecord(*r));
}

// Removes the model service from the pod; a service directory already gone counts as removed.
Status deleteModelService(Server& s, const Context& ctx, const std::string& serial,
                          const std::string& userID) {
  auto answer = s.host().doJSONWithClient(
      ctx, &s.host().client(), "DELETE",
      s.host().hostPath("/devices/" + escapePathSegment(serial) + "/services/" +
                        escapePathSegment(kModelServiceID)),
      std::nullopt, userID);
  if (!answer) return fail(Error::wrap("删除 AI 模型文件失败: ", answer.error()));
  if (answer->status == 200) return {};
  std::string_view body = std::string_view(answer->body).substr(0, kMaxHostErrorBody);
  // An absent directory is success here, so the caller can go on to erase the record.
  if (serviceDirectoryAlreadyAbsent(answer->status, body)) return {};
  return fail("删除 AI 模型文件失败: " + hostResponseError(answer->statusLine, body).text());
}

void deleteDeployment(Server& s, http::Request& req, http::Response& res, const std::string& id,
                      const std::string& userID) {
  std::string serial;
  bool removeService = false;
  {
    std::unique_lock lock(s.mu());
    auto r = ownedRecordLocked(s.records(), id, userID);
    if (!r) return notFound(res);
    serial = r->SerialNumber;
    // In these states the pod may hold the model service; for others the host is not asked to
    // delete anything.
    removeService = isOneOf(r->Status, {kStatusSucceeded, kStatusStopped, kStatusStarting});
  }
  s.deployments().cancel(id);  // a running pipeline or restart
  if (removeService) {
    // A failed removal returns before the erase, so the record stays and the caller can try the
    // delete again.
    if (auto removed = deleteModelService(s, req.context(), serial, userID); !removed) {
      return http::writeError(res, HTTPStatus::bad_gateway, removed.error());
    }
  }

  std::unique_lock lock(s.mu());
  s.records().records().erase(id);
  if (auto written = s.records().flushLocked(); !written) {
    return http::writeError(res, HTTPStatus::internal_server_error, written.error());
  }
  res.result(HTTPStatus::no_content);
}

// The path below the deployments prefix, without surrounding "/", split into its segments.
std::vector<std::string> pathSegments(std::string_view path) {
  // At most one prefix is removed: "/api/v1/deployments/abc/stop/" becomes "abc/stop/", then loses
  // its last slash and splits into "abc" and "stop".
  for (auto prefix : {kPrefixV1, kPrefixAlias}) {
    if (path.starts_with(prefix)) {
      path.remove_prefix(prefix.size());
      break;
    }
  }
  while (path.starts_with('/'))
    path.remove_prefix(1);
  while (path.ends_with('/'))
    path.remove_suffix(1);
  return split(path, '/');
}

}  // namespace

// The pointer is to the stored record itself, not a copy, so it must not be used after the lock is
// released.
std::shared_ptr<DeploymentRecord> ownedRecordLocked(const RecordStore& store, const std::string& id,
                                                    const std::string& userID) {
  auto r = store.find(id);
  if (!r || r->UserID != userID) return nullptr;
  return r;
}

// Works by skipping bytes of the form 10xxxxxx. For "é", stored as C3 A9, C3 masks to C0 and
// counts, A9 masks to 80 and does not, giving 1. The text is not checked for being valid UTF-8.
size_t codePointCount(std::string_view text) {
  size_t n = 0;
  for (unsigned char c : text)
    n += (c & 0xC0) != 0x80;  // every byte but a continuation byte starts a code point
  return n;
}

void deployment(Server& s, http::Request& req, http::Response& res) {
  const std::string userID = http::requestUserID(req);
  if (userID.empty()) {
    return http::writeError(res, HTTPStatus::unauthorized, "user identity is required");
  }
  const std::vector<std::string> segments = pathSegments(req.path());
  if (segments.empty() || segments[0].empty()) {
    return http::writeError(res, HTTPStatus::bad_request, "deployment id is required");
  }
  const std::string& id = segments[0];
  // Empty for a bare id, which then falls through to the GET, PATCH and DELETE cases. It is also
  // empty for three or more segments, but the next check refuses those.
  const std::string action = segments.size() == 2 ? segments[1] : "";
  if (segments.size() > 2 ||
      (segments.size() == 2 && !isOneOf(action, {"cancel", "start", "stop", "pi-agent-config"}))) {
    return http::writeError(res, HTTPStatus::not_found, "deployment endpoint not found");
  }

  const std::string_view method = req.method();
  // The method is checked here because cancelDeployment is not given the request; stopService
  // checks its own.
  if (action == "cancel") {
    if (method != "POST") return res.result(HTTPStatus::method_not_allowed);
    return cancelDeployment(s, res, id, userID);
  }
  if (action == "stop") return stopService(s, req, res, id, userID);
  if (action == "start") return startService(s, req, res, id, userID);
  if (action == "pi-agent-config") return piAgentConfig(s, req, res, id, userID);
  if (method == "GET") return readDeployment(s, res, id, userID);
  if (method == "PATCH") return updateDeployment(s, req, res, id, userID);
  if (method == "DELETE") return deleteDeployment(s, req, res, id, userID);
  res.result(HTTPStatus::method_not_allowed);
}

}  // namespace dsx
