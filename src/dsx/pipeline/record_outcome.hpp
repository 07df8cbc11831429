// How a deployment run ends on its record: failed with a reason the user can act on, succeeded
// with the model's address and the Pi Agent configuration written, or, for a redeploy that may not
// stop what it would have to, given up with the record as it was before.
//
// Both go through the one record update, so a record that was cancelled (or deleted) meanwhile
// stays as it is.
#pragma once

#include <string>
#include <string_view>

#include "core/error.hpp"
#include "dsx/pipeline/deployment_state.hpp"

namespace dsx {

inline constexpr std::string_view kMessageDeployFailed = "部署失败";
inline constexpr std::string_view kMessageDeploySucceeded = "部署成功";
inline constexpr std::string_view kPiAgentWriteFailedLog = "Pi Agent 配置文件自动生成失败: ";

// Ends the record as failed: status and stage "failed", message "部署失败", Error the detail,
// APIURL apiURL (set only when the service was started and did not become healthy), finished
// now. Progress stays where it was; the log gains "部署失败: <detail>". The run's end is counted
// and logged (deployment_events.hpp) when the record takes the change. False when the record
// refused the change (finished or deleted meanwhile).
bool finishRecord(DeploymentState& state, const std::string& id, std::string_view detail,
                  std::string_view apiURL);
// The same for a failure whose text is the detail; the log line of the run's end also tells its
// causes (Error::detail: what the host or the HTTP library said).
bool finishRecord(DeploymentState& state, const std::string& id, const Error& failure,
                  std::string_view apiURL);

// Writes the Pi Agent configuration for the record (dataDir/pi-agent/) and ends the record as
// succeeded at 100 % with the model's address. A write failure does not fail the deployment:
// it is logged on the record just before "部署成功" and PiAgentConfigReady stays false. The
// run's end (a deployment's, or a restart's when the record was "starting") is counted and
// logged. False when the record refused the change (finished or deleted meanwhile); the stored
// configuration is then removed again.
bool completeRecord(DeploymentState& state, const std::string& dataDir, const std::string& id,
                    std::string_view apiURL);

// Gives up a deployment that took over an earlier record and cannot go on without a consent it
// does not have (ErrorKind::NeedsConsent: the user's was given before a restart of the service,
// or the pod has changed since): the record goes back to what it said before (restoreReplaced),
// so the model left running is still accounted for, with the log entry
// "重新部署未继续，需要再次确认：<why>；算力舱上的模型服务未被停止". Counted as cancelled. False
// when the record is not deploying or replaced nothing; the caller then fails it.
bool restoreReplacedRecord(DeploymentState& state, const std::string& id, const Error& why);

}  // namespace dsx
