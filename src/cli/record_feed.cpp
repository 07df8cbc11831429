#include "cli/record_feed.hpp"

#include "http/event_parser.hpp"

namespace dsx::cli {

Status followRecords(const Context& ctx, ServiceAPI& api,
                     const std::function<bool(const RecordEvent&)>& onEvent,
                     const std::function<void(const std::string&)>& onDisconnected) {
  std::string lastID;
  bool done = false;
  while (!done) {
    // A new parser per connection: a half-read event of a broken stream is dropped, and is
    // sent again since its id was never taken.
    http::EventParser parser;
    auto sink = [&](std::string_view piece) {
      parser.feed(piece, [&](const http::ServerEvent& e) {
        if (done) return;
        if (e.hasID) lastID = e.lastID;
        auto parsed = json::parse(e.data);
        if (!parsed || !parsed->is_object()) return;
        RecordEvent event{.deleted = e.type == "deleted",
                          .id = parsed->value("id", ""),
                          .record = std::move(*parsed)};
        if (!onEvent(event)) done = true;
      });
      return !done;
    };
    auto answer = api.stream(ctx, lastID, sink);
    if (done) return {};
    if (auto err = ctx.err()) return fail(*err);
    std::string why;
    if (!answer) {
      why = answer.error().text();
    } else if (answer->status == 200) {
      why = "the service ended the event stream";
    } else if (answer->status >= 500) {
      why = errorText(*answer);
    } else {
      return fail(errorText(*answer));
    }
    if (onDisconnected) onDisconnected(why);
    if (auto slept = ctx.sleep(api.timings().clientReconnect); !slept) return slept;
  }
  return {};
}

}  // namespace dsx::cli
