// RecordEventStream: one user's record changes as a server-sent event stream
// (text/event-stream), read from the ChangeJournal by the transport's I/O threads.
//
// Each change is one event: "id" its sequence number, "event" record (created or changed) or
// deleted, "data" the record as the single-record GET answers it (for a deletion {"id": ...}).
// A stream that starts without a position first sends the user's records as of the journal's
// newest number: a snapshot event {"phase":"begin"}, one record event each, then a snapshot event
// {"phase":"end"} that carries that number as its id (a client cut off within the snapshot comes
// back without a position and gets it whole again). A client drops, at the end, every record the
// snapshot did not name: it was deleted while the client was away. A stream that starts at a
// position the journal still continues sends the user's entries after it and nothing else. Other
// users' entries are skipped, never sent. The stream opens with a comment line (": snapshot" or ":
// continuing"), so a client knows at once that it is open.
//
// A client too slow to keep up with the retained window (its position drops out of the journal)
// has its stream ended; coming back with its last id, it gets a snapshot. After a quiet
// ServerLimits::streamIdle, a comment line keeps proxies from closing the connection, and gives
// the transport bytes by which to find a client gone silent (http/server.hpp). However the
// stream ends, its subscription goes with it: the user no longer counts as watching.
#pragma once

#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>

#include "dsx/api/stream_slots.hpp"
#include "dsx/records/change_journal.hpp"
#include "http/message.hpp"

namespace dsx::api {

inline constexpr std::string_view kSnapshotEvent = "snapshot";
inline constexpr std::string_view kSnapshotBegins = R"({"phase":"begin"})";
inline constexpr std::string_view kSnapshotEnds = R"({"phase":"end"})";

class RecordEventStream : public http::BodyStream {
 public:
  // after: the last number the client saw; nullopt, or one the journal no longer continues,
  // starts with the snapshot. The journal must outlive the stream; the stream holds its slot
  // until it is destroyed.
  RecordEventStream(ChangeJournal& journal, std::string userID, std::optional<uint64_t> after,
                    StreamSlots::Slot slot);

  void open(std::function<void()> wake) override;
  bool pull(http::StreamPieces& out, bool idle) override;
  void close() override;

  // Whether the stream starts with a snapshot.
  bool snapshotFirst() const { return snapshotFirst_; }

 private:
  ChangeJournal& journal_;
  const std::string userID_;
  uint64_t cursor_;  // the journal position read up to
  bool snapshotFirst_ = false;
  bool greeted_ = false;
  bool snapshotEnded_ = false;
  std::deque<std::shared_ptr<const std::string>> snapshot_;  // still to send
  std::unique_ptr<ChangeJournal::Subscription> subscription_;
  StreamSlots::Slot slot_;
};

}  // namespace dsx::api
