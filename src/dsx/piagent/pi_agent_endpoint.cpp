/*
 * Answers a GET for one deployment's Pi Agent configuration with the document built afresh from
 * the record, never read back from disk. The stored copy is written only when the record does not
 * yet mark it ready; if that write fails, the answer is still 200 with the document, and
 * "generated" is false.
 */
#include "dsx/piagent/pi_agent_endpoint.hpp"

#include <shared_mutex>

#include "core/strings.hpp"
#include "dsx/deployments/deployment_endpoint.hpp"
#include "dsx/piagent/pi_agent_config.hpp"
#include "dsx/server.hpp"
#include "http/json_io.hpp"

namespace dsx {

void piAgentConfig(Server& s, http::Request& req, http::Response& res, const std::string& id,
                   const std::string& userID) {
  if (req.method() != "GET") return res.result(http::Status::method_not_allowed);
  DeploymentRecord record;
  {
    // The shared lock covers only the lookup and the copy; the file write further down works on
    // the copy without it.
    std::shared_lock lock(s.mu());
    auto r = ownedRecordLocked(s.records(), id, userID);
    if (!r) return http::writeError(res, http::Status::not_found, kDeploymentNotFound);
    record = *r;
  }
  if (isBlank(record.APIURL)) {
    return http::writeError(res, http::Status::conflict, "部署完成后才能生成 Pi Agent 配置");
  }

  bool generated = true;
  if (!record.PiAgentConfigReady) {
    generated = persistPiAgentConfig(s.deployments().deps().dataDir, record).has_value();
    if (generated) {
      s.updateRecord(id, [](DeploymentRecord& r) {
        r.PiAgentConfigPath = kPiAgentConfigPath;
        r.PiAgentConfigReady = true;
      });
    }
  }

  json::Value answer = json::Value::object();
  answer["path"] = kPiAgentConfigPath;
  answer["config"] = json::Value(piAgentConfigData(record));
  answer["generated"] = generated;
  http::writeJSON(res, http::Status::ok, answer);
}

}  // namespace dsx
