#include "cli/record_feed.hpp"

#include <algorithm>
#include <iterator>
#include <optional>
#include <set>

#include "http/event_parser.hpp"

namespace dsx::cli {

Status followRecords(const Context& ctx, ServiceAPI& api,
                     const std::function<bool(const RecordEvent&)>& onEvent,
                     const std::function<void(const std::string&)>& onDisconnected) {
  std::string lastID;
  bool done = false;
  std::set<std::string> known;  // the records the caller was told of and not told gone
  std::optional<std::set<std::string>> snapshot;  // the records a snapshot named so far
  auto tell = [&](RecordEvent event) {
    if (event.deleted) {
      known.erase(event.id);
    } else {
      known.insert(event.id);
    }
    if (!onEvent(event)) done = true;
  };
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
        if (e.type == "snapshot") {
          if (parsed->value("phase", "") == "begin") {
            snapshot.emplace();
            return;
          }
          // A record the snapshot did not name was deleted while the stream was away.
          std::set<std::string> gone;
          if (snapshot)
            std::ranges::set_difference(known, *snapshot, std::inserter(gone, gone.end()));
          snapshot.reset();
          for (const auto& id : gone) {
            if (!done) tell({.deleted = true, .id = id, .record = json::Value{{"id", id}}});
          }
          return;
        }
        RecordEvent event{.deleted = e.type == "deleted",
                          .id = parsed->value("id", ""),
                          .record = std::move(*parsed)};
        if (snapshot && !event.deleted) snapshot->insert(event.id);
        tell(std::move(event));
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
      why = "服务结束了事件流";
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
