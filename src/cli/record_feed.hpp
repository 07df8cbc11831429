// followRecords: the user's record changes from the service's event stream, picked up again
// after it breaks (the service restarting, a dropped connection) with the last event id, so
// nothing is missed or repeated.
//
// While the service cannot be reached, or answers 5xx, it tries again every
// Timings::clientReconnect; any other refusal (401, 400) is final. When the service answers a
// reconnect with a snapshot (the position was too old), every record the caller was told of
// that the snapshot leaves out is told deleted.
#pragma once

#include <functional>
#include <string>

#include "cli/service_api.hpp"
#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"

namespace dsx::cli {

struct RecordEvent {
  bool deleted = false;
  std::string id;      // the record's
  json::Value record;  // the record (a deletion: {"id": ...})
};

// Calls onEvent for each event in order until it returns false (then returns success), ctx ends
// (its error) or the service refuses the stream (the refusal's text). onDisconnected, when set, is
// told why a stream broke before it is tried again.
Status followRecords(const Context& ctx, ServiceAPI& api,
                     const std::function<bool(const RecordEvent&)>& onEvent,
                     const std::function<void(const std::string&)>& onDisconnected = nullptr);

}  // namespace dsx::cli
