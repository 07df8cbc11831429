#include "dsx/api/events_endpoint.hpp"

#include <charconv>
#include <optional>

#include "core/strings.hpp"
#include "dsx/api/answer.hpp"
#include "dsx/api/event_stream.hpp"
#include "http/json_io.hpp"
#include "http/query.hpp"

namespace dsx::api {

namespace {

// The position the client asks to continue from: nullopt when it names none; an error when
// what it names is not a sequence number.
Result<std::optional<uint64_t>> position(const http::Request& req) {
  std::string text = trimmed(req.header("Last-Event-ID"));
  if (text.empty()) text = trimmed(http::queryValue(req.rawQuery(), "since"));
  if (text.empty()) return std::nullopt;
  uint64_t n = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size()) {
    return fail("last event id must be a sequence number: " + text);
  }
  return std::optional(n);
}

}  // namespace

http::Handler eventsEndpoint(ChangeJournal& journal, StreamSlots& slots) {
  return [&journal, &slots](http::Request& req, http::Response& res) {
    auto userID = callerOrRefuse(req, res);
    if (!userID) return;
    auto after = position(req);
    if (!after) return http::writeError(res, http::Status::bad_request, after.error());
    auto slot = slots.take(*userID);
    if (!slot) {
      res.set(http::Field::retry_after, std::to_string(slots.retryAfter().count()));
      return http::writeError(res, http::Status::too_many_requests, kTooManyStreams);
    }
    res.result(http::Status::ok);
    res.set(http::Field::content_type, "text/event-stream; charset=utf-8");
    res.set("X-Accel-Buffering", "no");  // a proxy in front passes each event on at once
    res.stream = std::make_shared<RecordEventStream>(journal, *userID, *after, std::move(*slot));
  };
}

}  // namespace dsx::api
