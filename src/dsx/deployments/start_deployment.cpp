// Starting a stopped service again: the pod's memory is checked at once, and the restart runs in
// the background (runStartService).
#include <algorithm>
#include <optional>

#include "core/log.hpp"
#include "dsx/deployments/deployments.hpp"
#include "dsx/memory/assessment_fields.hpp"
#include "dsx/memory/fetch_assessment.hpp"
#include "dsx/memory/memory_text.hpp"
#include "dsx/memory/process_ids.hpp"
#include "dsx/metrics/deployment_events.hpp"
#include "dsx/pipeline/run_start_service.hpp"

namespace dsx {

namespace {

// The 409 answer when the pod's memory does not let the service start yet, or nullopt.
std::optional<JSONFields> memoryRefusal(const memoryAssessment& a,
                                        const startServiceRequest& body) {
  // Each refusal below starts from these memory figures, so the client can show them beside the
  // question it asks. They are dropped when nothing is refused.
  JSONFields refusal = memoryAssessmentFields(a);
  // Checked first because no consent can help here: with 2 GiB short and no protected service to
  // stop, the start is refused even if both stop flags are set.
  if (a.ShortfallBytes > 0 && a.ProtectedStopIDs.empty()) {
    refusal["insufficientMemory"] = true;
    refusal["error"] = insufficientMemoryMessage(a);
    return refusal;
  }
  // The ids must match the services found now, not just any consent. If 12 and 15 have to stop and
  // the user confirmed only 12, allConfirmed is false and the user is asked again; confirmed ids
  // that are not needed are ignored.
  const auto confirmed = processIDSet(body.ProtectedProcessIDs);
  const bool allConfirmed = std::ranges::all_of(
      a.ProtectedStopIDs, [&](const std::string& id) { return confirmed.contains(id); });
  if (!a.ProtectedStopIDs.empty() && (!body.StopProtected || !allConfirmed)) {
    // "reasons" lists the existing service's reasons first and then the protected ones, while
    // "blockReasons" holds the protected ones alone.
    std::vector<std::string> reasons = a.ExistingStopReasons;
    reasons.insert(reasons.end(), a.ProtectedStopReasons.begin(), a.ProtectedStopReasons.end());
    refusal["blocked"] = true;
    refusal["requiresConfirmation"] = true;
    refusal["requiresStop"] = !a.ExistingStopIDs.empty();
    refusal["insufficientMemory"] = true;
    refusal["error"] = "算力舱内存不足；请确认停止其他模型服务后再启动。";
    refusal["reasons"] = json::toJSON(reasons);
    refusal["blockReasons"] = json::toJSON(a.ProtectedStopReasons);
    refusal["protectedProcessIds"] = json::toJSON(a.ProtectedStopIDs);
    return refusal;
  }
  // Consent to stop protected services does not cover this one: a request that passed the check
  // above is still refused here without StopExisting.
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
  // The restart is given only the record's id, so the consents have to travel in the record.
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
  r.Error.clear();
  r.StartedAt = Time::now();
  r.FinishedAt = Time();
}

}  // namespace

// Decides on a snapshot, asks the host about memory, then decides again inside the records edit
// before marking the record. The run is started only after the mark has been flushed.
ActionResult<StartOutcome> Deployments::start(const Context& ctx, const std::string& userID,
                                              const std::string& id, startServiceRequest request) {
  auto cleaned = normalizeProcessIDs(request.ProtectedProcessIDs);
  if (!cleaned) return refuse(Refusal::BadInput, cleaned.error());
  request.ProtectedProcessIDs = std::move(*cleaned);

  auto pod = lockPodOf(ctx, userID, id);
  if (!pod) return std::unexpected(pod.error());
  const std::string& serial = pod->serial;
  auto snapshot = records_.owned(id, userID);
  if (!snapshot) return refuse(Refusal::NotFound, std::string(kDeploymentNotFound));
  // A succeeded record whose service is gone falls through and may be started again; one already
  // starting is answered as it is.
  if ((snapshot->Status == kStatusSucceeded && !serviceGone(*snapshot)) ||
      snapshot->Status == kStatusStarting) {
    return StartOutcome{.record = std::move(*snapshot), .started = false};
  }
  if (snapshot->Status != kStatusStopped && !serviceGone(*snapshot)) {
    return refuse(Refusal::Conflict, "只有已停止的 AI 模型可以启动");
  }
  // Comes before the memory is assessed. A failure here leaves the record as it was.
  if (auto ended = letPodRunsEnd(ctx, userID, {serial}); !ended) {
    return refuse(Refusal::Unavailable, ended.error());
  }

  // The host is asked outside records_.edit, so the record may change meanwhile; the edit below
  // therefore looks it up and checks it afresh.
  auto assessment =
      fetchMemoryAssessment(runs_.deps().host(), ctx, userID, serial,
                            recordContextLength(*snapshot), releasing(userID, serial));
  if (!assessment) return refuse(Refusal::HostFailed, assessment.error());
  if (auto refusal = memoryRefusal(*assessment, request)) {
    return refuseWith(Refusal::Conflict, std::move(*refusal));
  }

  // This answer stands when the edit finds the record deleted or owned by another user, since it
  // then returns without setting one.
  ActionResult<StartOutcome> answer = refuse(Refusal::NotFound, std::string(kDeploymentNotFound));
  records_.edit([&](RecordStore& store) {
    auto r = store.find(id);
    if (!r || r->UserID != userID) return;
    // Same test as on the snapshot, but a record that no longer qualifies is answered with started
    // = false instead of a conflict.
    if (r->Status != kStatusStopped && !serviceGone(*r)) {
      answer = StartOutcome{.record = cloneDeploymentRecord(*r), .started = false};
      return;
    }
    // A full copy taken before marking, so that a failed flush can undo every field at once.
    const DeploymentRecord before = *r;
    markStarting(*r, request, *assessment);
    if (auto written = store.flushLocked(); !written) {
      // No restart will carry it: a record left "starting" could never be started again.
      *r = before;
      answer = refuse(Refusal::Storage, written.error());
      return;
    }
    answer = StartOutcome{.record = cloneDeploymentRecord(*r), .started = true};
  });
  // Passes on both a refusal and a record that needs no start; only a record marked and flushed
  // above goes further.
  if (!answer || !answer->started) return answer;

  logDeploymentEvent("started", subjectOf(answer->record));
  // The record already says "starting" on disk, so when the run cannot begin, finishStart is given
  // the error before the refusal is returned.
  if (auto started = runs_.restart(id); !started) {
    logLine("restart of " + id + " could not start: " + started.error().text());
    finishStart(runs_.deps().state, id, started.error().text());
    return refuse(Refusal::Storage, started.error());
  }
  return answer;
}

}  // namespace dsx
