// "/api/v1/deployments/events": the caller's record changes as a server-sent event stream
// (RecordEventStream), answered to GET; no identity is 401. The position to continue from is the
// Last-Event-ID header, else the "since" query parameter; one that is not a number is 400. A
// caller with StreamSlots' number of streams open, or a service with its total open, is answered
// 429 with Retry-After (StreamSlots::retryAfter).
//
// The handler only checks and sets the stream up, then returns: the transport's I/O threads
// write it from then on, so an open stream holds no handler thread and no handler slot.
#pragma once

#include <string_view>

#include "dsx/api/stream_slots.hpp"
#include "dsx/records/change_journal.hpp"
#include "http/message.hpp"

namespace dsx::api {

inline constexpr std::string_view kTooManyStreams =
    "too many event streams are open; close one, or try again shortly";

http::Handler eventsEndpoint(ChangeJournal& journal, StreamSlots& slots);

}  // namespace dsx::api
