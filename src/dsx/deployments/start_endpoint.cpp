/*
 * Handles the request that starts a stopped record's service again, from decoding the body to
 * handing the record's id to the restart. startService looks the record up twice under s.mu(),
 * before and after asking the host for the pod's memory, because that call is made without the
 * mutex. memoryRefusal turns the memory figures and the user's consents into a 409 body or lets
 * the start go on, and markStarting then writes the consents and the starting state into the
 * record. The admission mutex is taken before s.mu() and held until the answer is written.
 */
#include "dsx/deployments/start_endpoint.hpp"

#include <mutex>
#include <optional>
#include <shared_mutex>

#include "core/log.hpp"
#include "core/strings.hpp"
#include "dsx/deployments/deployment_endpoint.hpp"
#include "dsx/memory/assessment_fields.hpp"
#include "dsx/memory/fetch_assessment.hpp"
#include "dsx/memory/memory_text.hpp"
#include "dsx/memory/process_ids.hpp"
#include "dsx/pipeline/run_start_service.hpp"
#include "dsx/server.hpp"
#include "http/json_io.hpp"

namespace dsx {

namespace {

using HTTPStatus = http::Status;

// The start request; a body that is empty or blank is the request with no consent.
Result<startServiceRequest> decodeStartRequest(http::Request& req) {
  bool truncated = false;
  auto body = req.readBody(http::kMaxJSONBody, &truncated);
  if (!body) return fail(body.error());
  startServiceRequest out;
  // A blank body that was cut off is not taken as "no consent"; it goes on to the parser and ends
  // in the size error.
  if (isBlank(*body) && !truncated) return out;
  auto v = json::parseFirst(*body);
  if (!v) {
    // The size is reported only when no value could be parsed from the part that was read; it then
    // replaces the parse error, which would only describe the cut.
    if (truncated) return fail("request body too large: more than 1048576 bytes");
    return fail(v.error());
  }
  if (auto st = json::fromJSON(*v, out, json::Mode::Strict); !st) return fail(st.error());
  return out;
}

// The 409 answer when the pod's memory does not let the service start yet, or nullopt.
std::optional<JSONFields> memoryRefusal(const memoryAssessment& a,
                                        const startServiceRequest& body) {
  // Filled before any decision, so all three refusals carry the same figures and differ only in
  // the flags and texts added.
  JSONFields refusal = memoryAssessmentFields(a);
  // Memory is short and stopping other services is no way out, so the answer asks for no
  // confirmation.
  if (a.ShortfallBytes > 0 && a.ProtectedStopIDs.empty()) {
    refusal["insufficientMemory"] = true;
    refusal["error"] = insufficientMemoryMessage(a);
    return refusal;
  }
  const auto confirmed = processIDSet(body.ProtectedProcessIDs);
  // True for an empty list as well, which is why the condition below tests for protected services
  // separately.
  const bool allConfirmed = std::ranges::all_of(
      a.ProtectedStopIDs, [&](const std::string& id) { return confirmed.contains(id); });
  // Needs both the flag and every id: StopProtected with ids 7 and 9 confirmed passes for 7 and 9,
  // but not once 11 must stop too.
  if (!a.ProtectedStopIDs.empty() && (!body.StopProtected || !allConfirmed)) {
    std::vector<std::string> reasons = a.ExistingStopReasons;
    reasons.insert(reasons.end(), a.ProtectedStopReasons.begin(), a.ProtectedStopReasons.end());
    refusal["blocked"] = true;
    refusal["requiresConfirmation"] = true;
    // Tells whether the package's own service has to stop as well, so the client can ask for both
    // consents in one step.
    refusal["requiresStop"] = !a.ExistingStopIDs.empty();
    refusal["insufficientMemory"] = true;
    refusal["error"] = "算力舱内存不足；请确认停止其他模型服务后再启动。";
    refusal["reasons"] = json::toJSON(reasons);
    refusal["blockReasons"] = json::toJSON(a.ProtectedStopReasons);
    refusal["protectedProcessIds"] = json::toJSON(a.ProtectedStopIDs);
    return refusal;
  }
  // Reached when no protected service stands in the way or all are confirmed; the package's own
  // service needs only its flag, no id.
  if (!a.ExistingStopIDs.empty() && !body.StopExisting) {
    refusal["requiresConfirmation"] = true;
    refusal["requiresStop"] = true;
    refusal["error"] = "检测到当前 AI 模型服务；请确认停止后再启动。";
    refusal["reasons"] = json::toJSON(a.ExistingStopReasons);
    return refusal;
  }
  return std::nullopt;
}

// The record as a restart begins it; logs, files, counters and the API URL stay.
void markStarting(DeploymentRecord& r, const startServiceRequest& body, const memoryAssessment& a) {
  // Replaces the consents of an earlier start, so an old agreement does not carry over into this
  // one.
  r.StopExisting = body.StopExisting;
  r.StopProtected = body.StopProtected;
  r.ProtectedProcessIDs = body.ProtectedProcessIDs;
  applyMemoryAssessmentToRecord(&r, a);
  r.Status = kStatusStarting;
  r.Stage = kStageStarting;
  r.Message = "正在启动 AI 模型";
  r.Progress = 75;
  r.PhaseProgress = 0;
  r.Accessible = false;
  // Error and FinishedAt still describe the previous run and would contradict the "starting"
  // status.
  r.Error.clear();
  r.StartedAt = Time::now();
  r.FinishedAt = Time();
}

}  // namespace

void startService(Server& s, http::Request& req, http::Response& res, const std::string& id,
                  const std::string& userID) {
  if (req.method() != "POST") return res.result(HTTPStatus::method_not_allowed);
  auto body = decodeStartRequest(req);
  if (!body) return http::writeError(res, HTTPStatus::bad_request, body.error());
  auto cleaned = normalizeProcessIDs(body->ProtectedProcessIDs);
  if (!cleaned) return http::writeError(res, HTTPStatus::bad_request, cleaned.error());
  body->ProtectedProcessIDs = std::move(*cleaned);

  // Held across the memory check and the restart, so a second start cannot judge the same free
  // memory before this one has marked its record.
  std::lock_guard admission(s.deployments().admissionMu());
  DeploymentRecord snapshot;
  {
    std::unique_lock lock(s.mu());
    auto r = ownedRecordLocked(s.records(), id, userID);
    if (!r) return http::writeError(res, HTTPStatus::not_found, kDeploymentNotFound);
    // Makes a repeated request harmless: the second one gets the current record with 200, and no
    // second restart begins.
    if (r->Status == kStatusSucceeded || r->Status == kStatusStarting) {
      return http::writeJSON(res, HTTPStatus::ok, cloneDeploymentRecord(*r));
    }
    if (r->Status != kStatusStopped) {
      return http::writeError(res, HTTPStatus::conflict, "只有已停止的 AI 模型可以启动");
    }
    // Copied because the serial number and context length are needed after the mutex is released.
    snapshot = *r;
  }

  // A slow host holds up other admissions here, but not the users of s.mu().
  auto assessment = fetchMemoryAssessment(s.host(), req.context(), userID, snapshot.SerialNumber,
                                          recordContextLength(snapshot));
  if (!assessment) return http::writeError(res, HTTPStatus::bad_gateway, assessment.error());
  if (auto refusal = memoryRefusal(*assessment, *body)) {
    return http::writeJSON(res, HTTPStatus::conflict, *refusal);
  }

  DeploymentRecord answer;
  {
    std::unique_lock lock(s.mu());
    auto r = ownedRecordLocked(s.records(), id, userID);
    if (!r) return http::writeError(res, HTTPStatus::not_found, kDeploymentNotFound);
    // The status may have changed during the host call; the record is then returned as it stands
    // and nothing is marked.
    if (r->Status != kStatusStopped) {
      return http::writeJSON(res, HTTPStatus::ok, cloneDeploymentRecord(*r));
    }
    const DeploymentRecord before = *r;
    markStarting(*r, *body, *assessment);
    // Flushed under the same lock as the change, so the rollback below cannot overwrite someone
    // else's edit.
    if (auto written = s.records().flushLocked(); !written) {
      // No restart will carry it: a record left "starting" could never be started again.
      *r = before;
      return http::writeError(res, HTTPStatus::internal_server_error, written.error());
    }
    // The copy lets the 202 answer be written without the mutex and shows the record as it was
    // marked, whatever the restart does to it by then.
    answer = cloneDeploymentRecord(*r);
  }
  // Called after s.mu() is released. If it fails, finishStart gets the error text, because the
  // record was already saved as "starting".
  if (auto started = s.deployments().restart(id); !started) {
    logLine("restart of " + id + " could not start: " + started.error().text());
    finishStart(s, id, started.error().text());
    return http::writeError(res, HTTPStatus::internal_server_error, started.error());
  }
  http::writeJSON(res, HTTPStatus::accepted, answer);
}

}  // namespace dsx
