/*
 * Each ending changes the record under the state's lock and takes the subject of the run's end
 * from it there. The end is reported only after the lock is released, and only if the record took
 * the change. Success also writes a file before the update and takes it back when the update is
 * refused.
 */
#include "dsx/pipeline/record_outcome.hpp"

#include "dsx/metrics/deployment_events.hpp"
#include "dsx/metrics/service_metrics.hpp"
#include "dsx/piagent/pi_agent_config.hpp"

namespace dsx {

bool finishRecord(DeploymentState& state, const std::string& id, std::string_view detail,
                  std::string_view apiURL) {
  return finishRecord(state, id, Error(std::string(detail)), apiURL);
}

bool finishRecord(DeploymentState& state, const std::string& id, const Error& failure,
                  std::string_view apiURL) {
  const std::string& detail = failure.text();
  DeploymentSubject subject;
  // The change runs only if the record is still open, so subject is filled in exactly when applied
  // is true.
  const bool applied = state.updateRecord(id, [&](DeploymentRecord& r) {
    r.Status = kStatusFailed;
    r.Stage = kStageFailed;
    r.Message = publicServiceText(kMessageDeployFailed);
    r.Error = publicServiceText(detail);
    r.APIURL = apiURL;
    markFinished(r);
    subject = subjectOf(r);
  });
  if (applied)
    recordRunEnd(subject, kRunKindDeploy, kOutcomeFailed, publicServiceText(failure.detail()));
  return applied;
}

// The file is written before the update because the change must not block, and because its result
// goes into the same change as the success. It is built from a copy that already carries the new
// address, as the live record does not have it yet.
bool completeRecord(DeploymentState& state, const std::string& dataDir, const std::string& id,
                    std::string_view apiURL) {
  DeploymentRecord finished;
  if (auto copy = state.copyRecord(id)) {
    finished = std::move(*copy);
  } else {
    // With the record gone, the ID alone still names the file, so the removal below finds it.
    finished.ID = id;
  }
  finished.APIURL = apiURL;
  Status written = persistPiAgentConfig(dataDir, finished);

  DeploymentSubject subject;
  std::string_view kind;
  const bool applied = state.updateRecord(id, [&](DeploymentRecord& r) {
    subject = subjectOf(r);
    // Read before Status is overwritten: "starting" means a restart, anything else a deployment.
    kind = r.Status == kStatusStarting ? kRunKindRestart : kRunKindDeploy;
    if (!written) {
      appendDeploymentLogText(r, std::string(kPiAgentWriteFailedLog) + written.error().text());
    }
    r.Status = kStatusSucceeded;
    r.Stage = kStageReady;
    r.Message = kMessageDeploySucceeded;
    r.Progress = 100;
    r.PhaseProgress = 100;
    clearStepCounters(r);
    r.APIURL = apiURL;
    r.Accessible = true;
    r.ServiceState = kServiceRunning;  // it has just answered its health check
    r.PiAgentConfigPath = kPiAgentConfigPath;
    r.PiAgentConfigReady = written.has_value();
    markFinished(r);
  });
  if (applied) recordRunEnd(subject, kind, kOutcomeSucceeded);
  // The key must not stay on disk for a record that is gone or never succeeded.
  if (!applied && written) (void)removePiAgentConfig(dataDir, id);
  return applied;
}

bool restoreReplacedRecord(DeploymentState& state, const std::string& id, const Error& why) {
  // The refusal's own words, without the steps' prefixes.
  const Error* refusal = &why;
  // Stops at the outermost error of kind NeedsConsent, or at the innermost cause if there is none.
  // For a step's error wrapped around a refusal, the note quotes just the refusal.
  while (refusal->kind() != ErrorKind::NeedsConsent && refusal->cause())
    refusal = refusal->cause();
  const std::string note =
      "重新部署未继续，需要再次确认：" + refusal->text() + "；算力舱上的模型服务未被停止";
  DeploymentSubject subject;
  bool restored = false;
  state.withRecordsLocked([&](RecordStore& store) {
    auto r = store.find(id);
    // The status is tested first, so restoreReplaced never touches a record that was cancelled or
    // finished meanwhile.
    if (!r || r->Status != kStatusDeploying || !restoreReplaced(*r, note)) return;
    restored = true;
    subject = subjectOf(*r);
    // A failed write leaves the record restored in memory, as any record change.
    (void)store.flushLocked();
  });
  if (restored) recordRunEnd(subject, kRunKindDeploy, kOutcomeCanceled, why.detail());
  return restored;
}

}  // namespace dsx
