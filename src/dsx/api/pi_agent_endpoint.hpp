// GET "/api/v1/deployments/{id}/pi-agent-config": the Pi Agent configuration of a deployment
// that has succeeded, with the place the user should put it.
//
// The answer is {"path": "~/.pi/agent/models.json", "config": <document>, "generated": bool}.
// When the record does not say that the stored copy was written, it is written now; "generated"
// tells whether a stored copy exists (a write failure is not reported otherwise). The record
// keeps the mark only while the record store lets it change (a "stopped" record does; a
// "succeeded" one is frozen, so the copy is written again on every request).
#pragma once

#include <string>

#include "dsx/deployments/deployments.hpp"
#include "http/message.hpp"

namespace dsx::api {

void piAgentConfig(Deployments& deployments, http::Request& req, http::Response& res,
                   const std::string& id, const std::string& userID);

}  // namespace dsx::api
