/*
 * Reads the caller's identity and a size-limited JSON body from a request and builds JSON answers;
 * errors pass through the same writer as other bodies, so both get the same content type and
 * closing newline.
 */
#include "http/json_io.hpp"

#include <cstdlib>

#include "core/env.hpp"
#include "core/strings.hpp"

namespace dsx::http {

std::string requestUserID(const Request& req) {
  std::string id = trimmed(req.header("X-QV-User-ID"));
  if (!id.empty()) return id;
  return envTrimmed(processEnvironment(), "BRAMBLE_USER_ID");
}

void writeJSON(Response& res, Status status, const json::Value& body) {
  res.set(Field::content_type, "application/json; charset=utf-8");
  res.result(status);
  res.body() = json::encode(body);
  res.body() += '\n';
}

void writeError(Response& res, Status status, std::string_view text) {
  json::Value body = json::Value::object();
  body["error"] = std::string(text);
  writeJSON(res, status, body);
}

Result<json::Value> readJSONBody(Request& req) {
  bool truncated = false;
  auto body = req.readBody(kMaxJSONBody, &truncated);
  if (!body) return fail(body.error());
  auto v = json::parseFirst(*body);
  if (!v) {
    // Truncation is looked at only once the parse has failed, since a text cut in mid-value would
    // otherwise be reported as malformed.
    if (truncated) return fail("request body too large: more than 1048576 bytes");
    return fail(v.error());
  }
  return v;
}

}  // namespace dsx::http
