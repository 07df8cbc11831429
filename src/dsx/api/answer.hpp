// How the endpoints answer: the caller's identity, and a refused action as its HTTP status with
// the error body {"error": text} (or the refusal's own structured body).
#pragma once

#include <optional>
#include <string>

#include "dsx/deployments/action_result.hpp"
#include "http/message.hpp"

namespace dsx::api {

// The caller's identity (http::requestUserID); when there is none, answers 401
// "user identity is required" and gives nullopt.
std::optional<std::string> callerOrRefuse(http::Request& req, http::Response& res);

// The status a refusal is answered with: 400, 404, 409, 502, 500, 503.
http::Status statusOf(Refusal refusal);

// Writes the refusal: its structured body when it has one, else {"error": text}.
void writeRefusal(http::Response& res, const ActionError& refusal);

}  // namespace dsx::api
