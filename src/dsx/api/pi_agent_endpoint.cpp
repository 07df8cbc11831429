#include "dsx/api/pi_agent_endpoint.hpp"

#include "dsx/api/answer.hpp"
#include "dsx/piagent/pi_agent_config.hpp"
#include "http/json_io.hpp"

namespace dsx::api {

void piAgentConfig(Deployments& deployments, http::Request& req, http::Response& res,
                   const std::string& id, const std::string& userID) {
  auto config = deployments.piAgentConfig(req.context(), userID, id);
  if (!config) return writeRefusal(res, config.error());
  json::Value answer = json::Value::object();
  answer["path"] = kPiAgentConfigPath;
  answer["config"] = std::move(config->config);
  answer["generated"] = config->generated;
  http::writeJSON(res, http::Status::ok, answer);
}

}  // namespace dsx::api
