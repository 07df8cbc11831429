// The request and answer helpers every endpoint uses: the caller's identity, strict JSON request
// bodies, JSON answers and the error body {"error": text}.
#pragma once

#include <string>

#include "core/error.hpp"
#include "core/json.hpp"
#include "http/message.hpp"

namespace dsx::http {

// Request bodies are read up to this size; a longer body is cut off and refused.
inline constexpr size_t kMaxJSONBody = 1 << 20;

// The trimmed X-QV-User-ID header, else the trimmed BRAMBLE_USER_ID environment variable; may
// be empty.
std::string requestUserID(const Request& req);

// Sets the JSON content type and status and writes the encoding of body and a newline.
void writeJSON(Response& res, Status status, const json::Value& body);
template <class T>
void writeJSON(Response& res, Status status, const T& body) {
  writeJSON(res, status, json::toJSON(body));
}
// writeJSON with the error body {"error": text}.
void writeError(Response& res, Status status, std::string_view text);
inline void writeError(Response& res, Status status, const Error& err) {
  writeError(res, status, err.text());
}

// Reads at most 1 MiB of the body and decodes its first JSON value strictly into out. Unknown
// keys, malformed JSON, a body cut off by the limit and an empty body are errors.
Result<json::Value> readJSONBody(Request& req);
template <class T>
dsx::Status decodeJSON(Request& req, T& out) {
  auto v = readJSONBody(req);
  if (!v) return fail(v.error());
  return json::fromJSON(*v, out, json::Mode::Strict);
}

}  // namespace dsx::http
