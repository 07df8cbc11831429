// "/api/v1/deployments/events": the caller's record changes as a server-sent event stream
// (RecordEventStream). GET only; no identity is 401. The position to continue from is the
// Last-Event-ID header, else the "since" query parameter; one that is not a number is 400.
//
// The handler only checks and sets the stream up, then returns: the transport's I/O threads
// write it from then on, so an open stream holds no handler thread and no handler slot.
#pragma once

#include "dsx/records/change_journal.hpp"
#include "http/message.hpp"

namespace dsx::api {

http::Handler eventsEndpoint(ChangeJournal& journal);

}  // namespace dsx::api
