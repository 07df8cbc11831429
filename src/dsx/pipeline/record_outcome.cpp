#include "dsx/pipeline/record_outcome.hpp"

#include "dsx/piagent/pi_agent_config.hpp"

namespace dsx {

namespace {

// The counters of a step in progress, cleared when the run ends.
void clearStepCounters(DeploymentRecord& r) {
  r.CurrentBytes = 0;
  r.TotalBytes = 0;
  r.SpeedBytesPerSecond = 0;
  r.ETASeconds = 0;
  r.Estimated = false;
}

void endNow(DeploymentRecord& r) {
  r.FinishedAt = Time::now();
  r.ElapsedSeconds = r.FinishedAt.secondsSince(r.StartedAt);
}

}  // namespace

void finishRecord(DeploymentState& state, const std::string& id, std::string_view detail,
                  std::string_view apiURL) {
  state.updateRecord(id, [&](DeploymentRecord& r) {
    r.Status = kStatusFailed;
    r.Stage = kStageFailed;
    r.Message = publicServiceText(kMessageDeployFailed);
    r.Error = publicServiceText(detail);
    r.APIURL = apiURL;
    endNow(r);
  });
}

void completeRecord(DeploymentState& state, const std::string& dataDir, const std::string& id,
                    std::string_view apiURL) {
  DeploymentRecord finished;
  if (auto copy = state.copyRecord(id)) {
    finished = std::move(*copy);
  } else {
    finished.ID = id;
  }
  finished.APIURL = apiURL;
  Status written = persistPiAgentConfig(dataDir, finished);

  state.updateRecord(id, [&](DeploymentRecord& r) {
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
    r.PiAgentConfigPath = kPiAgentConfigPath;
    r.PiAgentConfigReady = written.has_value();
    endNow(r);
  });
}

}  // namespace dsx
