// "/api/v1/deployments/{id}/start": starts a stopped service again (Deployments::start). 202
// with the record when a restart was started, 200 with it when there was nothing to start.
#pragma once

#include <string>

#include "dsx/deployments/deployments.hpp"
#include "http/message.hpp"

namespace dsx::api {

void startService(Deployments& deployments, http::Request& req, http::Response& res,
                  const std::string& id, const std::string& userID);

}  // namespace dsx::api
