#include "dsx/api/event_stream.hpp"

namespace dsx::api {

namespace {

// What one pull gives at most, so that a large backlog goes out in pieces of moderate size, and
// a client that stops reading holds on to little: the events of the pull it did not take.
constexpr size_t kEventsPerPull = 64;
constexpr size_t kBytesPerPull = 64 * 1024;  // at least one event

// An event's lines before its data.
void appendEventHead(http::StreamPieces& out, std::optional<uint64_t> id, std::string_view kind) {
  std::string head;
  if (id) head += "id: " + std::to_string(*id) + "\n";
  head += "event: ";
  head += kind;
  head += "\ndata: ";
  out.append(head);
}

// Data is one line: encoded JSON escapes every line break.
void appendEvent(http::StreamPieces& out, std::optional<uint64_t> id, std::string_view kind,
                 std::shared_ptr<const std::string> data) {
  appendEventHead(out, id, kind);
  out.share(std::move(data));  // held, not copied: the journal keeps the same text
  out.append("\n\n");
}

void appendEvent(http::StreamPieces& out, std::optional<uint64_t> id, std::string_view kind,
                 std::string_view data) {
  appendEventHead(out, id, kind);
  out.append(data);
  out.append("\n\n");
}

}  // namespace

RecordEventStream::RecordEventStream(ChangeJournal& journal, std::string userID,
                                     std::optional<uint64_t> after, StreamSlots::Slot slot)
    : journal_(journal), userID_(std::move(userID)), slot_(std::move(slot)) {
  if (after && journal_.continues(*after)) {
    cursor_ = *after;
    return;
  }
  auto snapshot = journal_.snapshot(userID_);
  cursor_ = snapshot.head;
  snapshotFirst_ = true;
  snapshot_.assign(snapshot.records.begin(), snapshot.records.end());
}

void RecordEventStream::open(std::function<void()> wake) {
  // Entries journaled before this point are found by the first pull, which reads from cursor_.
  subscription_ = journal_.subscribe(userID_, std::move(wake));
}

bool RecordEventStream::pull(http::StreamPieces& out, bool idle) {
  if (!greeted_) {
    // A first line at once, so the client knows the stream is open before any event comes.
    greeted_ = true;
    out.append(snapshotFirst_ ? ": snapshot\n\n" : ": continuing\n\n");
    if (snapshotFirst_) appendEvent(out, std::nullopt, kSnapshotEvent, kSnapshotBegins);
  }
  if (snapshotFirst_ && !snapshotEnded_) {
    for (size_t n = 0; !snapshot_.empty() && n < kEventsPerPull && out.bytes() < kBytesPerPull;
         ++n) {
      appendEvent(out, std::nullopt, "record", std::move(snapshot_.front()));
      snapshot_.pop_front();
    }
    if (!snapshot_.empty()) return true;
    // The position comes with the end, so a client cut off within the snapshot gets it whole.
    snapshotEnded_ = true;
    appendEvent(out, cursor_, kSnapshotEvent, kSnapshotEnds);
  }
  auto read = journal_.read(userID_, cursor_, kEventsPerPull, kBytesPerPull);
  if (!read) return false;  // fell out of the window: the client comes back for a snapshot
  cursor_ = read->next;
  for (const auto& e : read->entries) {
    appendEvent(out, e.seq, e.kind == ChangeKind::Deleted ? "deleted" : "record", e.data);
  }
  if (out.empty() && idle) out.append(": keep-alive\n\n");
  return true;
}

void RecordEventStream::close() {
  subscription_.reset();
}

}  // namespace dsx::api
