#include "dsx/api/requirements_endpoint.hpp"

#include "core/strings.hpp"
#include "dsx/config/limits.hpp"
#include "dsx/memory/assessment_fields.hpp"
#include "dsx/memory/fetch_assessment.hpp"
#include "dsx/memory/memory_text.hpp"
#include "dsx/settings/deployment_settings.hpp"
#include "http/json_io.hpp"
#include "http/query.hpp"

namespace dsx::api {

namespace {

void requirements(Deployments& deployments, http::Request& req, http::Response& res) {
  std::string userID = http::requestUserID(req);
  if (userID.empty()) {
    http::writeError(res, http::Status::unauthorized, "user identity is required");
    return;
  }
  std::string serialNumber = trimmed(http::queryValue(req.rawQuery(), "serialNumber"));
  if (serialNumber.empty()) {
    http::writeError(res, http::Status::bad_request, "serialNumber is required");
    return;
  }
  auto contextLength = requestedContextLength(req.rawQuery());
  if (!contextLength) {
    http::writeError(res, http::Status::bad_request, contextLength.error());
    return;
  }
  const int64_t L = *contextLength;

  auto assessment = deployments.requirements(req.context(), userID, serialNumber, L);
  JSONFields answer;
  answer["maxConcurrency"] = config::kMaxConcurrency;
  answer["contextLength"] = L;
  if (!assessment) {
    answer["requiresStop"] = false;
    answer["online"] = false;
    answer["error"] = assessment.error().text();
    answer["resourceError"] = assessment.error().text();
    answer["resourcesEstimated"] = true;
    http::writeJSON(res, http::Status::ok, answer);
    return;
  }
  const memoryAssessment& a = *assessment;
  answer.merge(memoryAssessmentFields(a));
  answer["requiresStop"] = !a.ExistingStopIDs.empty();
  answer["online"] = true;
  answer["reasons"] =
      a.ExistingStopReasons.empty() ? json::Value() : json::toJSON(a.ExistingStopReasons);
  if (!a.ProtectedStopIDs.empty()) {
    answer["blocked"] = true;
    answer["requiresConfirmation"] = true;
    answer["blockReasons"] = json::toJSON(a.ProtectedStopReasons);
    answer["protectedProcessIds"] = json::toJSON(a.ProtectedStopIDs);
  }
  if (memoryUnavailableWithoutModelStops(a)) {
    answer["insufficientMemory"] = true;
    answer["resourceError"] = insufficientMemoryMessage(a);
  }
  http::writeJSON(res, http::Status::ok, answer);
}

}  // namespace

http::Handler requirementsEndpoint(Deployments& deployments) {
  return [&deployments](http::Request& req, http::Response& res) {
    requirements(deployments, req, res);
  };
}

}  // namespace dsx::api
