#include "dsx/api/start_endpoint.hpp"

#include "core/strings.hpp"
#include "dsx/api/answer.hpp"
#include "http/json_io.hpp"

namespace dsx::api {

namespace {

// The start request; a body that is empty or blank is the request with no consent.
Result<startServiceRequest> decodeStartRequest(http::Request& req) {
  bool truncated = false;
  auto body = req.readBody(http::kMaxJSONBody, &truncated);
  if (!body) return fail(body.error());
  startServiceRequest out;
  if (isBlank(*body) && !truncated) return out;
  auto v = json::parseFirst(*body);
  if (!v) {
    if (truncated) return fail("request body too large: more than 1048576 bytes");
    return fail(v.error());
  }
  if (auto st = json::fromJSON(*v, out, json::Mode::Strict); !st) return fail(st.error());
  return out;
}

}  // namespace

void startService(Deployments& deployments, http::Request& req, http::Response& res,
                  const std::string& id, const std::string& userID) {
  auto body = decodeStartRequest(req);
  if (!body) return http::writeError(res, http::Status::bad_request, body.error());
  auto started = deployments.start(req.context(), userID, id, std::move(*body));
  if (!started) return writeRefusal(res, started.error());
  http::writeJSON(res, started->started ? http::Status::accepted : http::Status::ok,
                  started->record);
}

}  // namespace dsx::api
