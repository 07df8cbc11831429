/*
 * Turns a missing identity or a refused action into a finished response, so that endpoints only
 * have to return afterwards.
 */
#include "dsx/api/answer.hpp"

#include "http/json_io.hpp"

namespace dsx::api {

// On nullopt the response is already written, so the handler must return without changing it.
std::optional<std::string> callerOrRefuse(http::Request& req, http::Response& res) {
  std::string userID = http::requestUserID(req);
  if (userID.empty()) {
    http::writeError(res, http::Status::unauthorized, "user identity is required");
    return std::nullopt;
  }
  return userID;
}

http::Status statusOf(Refusal refusal) {
  switch (refusal) {
    case Refusal::BadInput:
      return http::Status::bad_request;
    case Refusal::NotFound:
      return http::Status::not_found;
    case Refusal::Conflict:
      return http::Status::conflict;
    case Refusal::HostFailed:
      return http::Status::bad_gateway;
    case Refusal::Storage:
      return http::Status::internal_server_error;
    case Refusal::Unavailable:
      return http::Status::service_unavailable;
  }
  // Reached only by a value outside the enumerators; as the switch has no default, compilers can
  // warn when a new Refusal is left out.
  return http::Status::internal_server_error;
}

void writeRefusal(http::Response& res, const ActionError& refusal) {
  if (refusal.body) return http::writeJSON(res, statusOf(refusal.refusal), *refusal.body);
  http::writeError(res, statusOf(refusal.refusal), refusal.error);
}

}  // namespace dsx::api
