#include "dsx/pipeline/record_outcome.hpp"

#include "dsx/piagent/pi_agent_config.hpp"

namespace dsx {

bool finishRecord(DeploymentState& state, const std::string& id, std::string_view detail,
                  std::string_view apiURL) {
  return state.updateRecord(id, [&](DeploymentRecord& r) {
    r.Status = kStatusFailed;
    r.Stage = kStageFailed;
    r.Message = publicServiceText(kMessageDeployFailed);
    r.Error = publicServiceText(detail);
    r.APIURL = apiURL;
    markFinished(r);
  });
}

bool completeRecord(DeploymentState& state, const std::string& dataDir, const std::string& id,
                    std::string_view apiURL) {
  DeploymentRecord finished;
  if (auto copy = state.copyRecord(id)) {
    finished = std::move(*copy);
  } else {
    finished.ID = id;
  }
  finished.APIURL = apiURL;
  Status written = persistPiAgentConfig(dataDir, finished);

  const bool applied = state.updateRecord(id, [&](DeploymentRecord& r) {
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
    markFinished(r);
  });
  // The key must not stay on disk for a record that is gone or never succeeded.
  if (!applied && written) (void)removePiAgentConfig(dataDir, id);
  return applied;
}

}  // namespace dsx
