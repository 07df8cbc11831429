// EventParser: the event stream format read in pieces of any size.
#include "http/event_parser.hpp"

#include <gtest/gtest.h>

namespace dsx::http {
namespace {

// hasID is true only for an event that carried an id line itself, while lastID holds the latest id
// seen so far, so the two can differ.
struct Seen {
  std::string type, data, lastID;
  bool hasID;
  bool operator==(const Seen&) const = default;
};

// Feeds one parser the stream in slices of piece characters, the last one shorter if need be.
// piece must be above zero or the loop never ends.
std::vector<Seen> parse(std::string_view stream, size_t piece) {
  EventParser p;
  std::vector<Seen> seen;
  for (size_t i = 0; i < stream.size(); i += piece) {
    p.feed(stream.substr(i, piece), [&](const ServerEvent& e) {
      seen.push_back({e.type, e.data, e.lastID, e.hasID});
    });
  }
  return seen;
}

TEST(EventParserTest, ReadsEventsWhateverThePieces) {
  struct Case {
    std::string name, stream;
    std::vector<Seen> want;
  };
  // In the third case the id line has no data, so no event comes out, yet its 9 is the lastID of
  // the next one. Only one space after the colon is dropped, so "data:  b" gives " b".
  const std::vector<Case> cases = {
      {"record with id",
       "id: 7\nevent: record\ndata: {\"a\":1}\n\n",
       {{"record", "{\"a\":1}", "7", true}}},
      {"CRLF and CR line ends",
       "id:1\r\ndata:x\r\n\r\nevent: deleted\rdata: y\r\r",
       {{"message", "x", "1", true}, {"deleted", "y", "1", false}}},
      {"comments, keep-alives and an event without data",
       ": snapshot\n\n: keep-alive\n\nid: 9\n\ndata: z\n\n",
       {{"message", "z", "9", false}}},
      {"data lines join", "data: a\ndata:  b\n\n", {{"message", "a\n b", "", false}}},
      {"an unfinished event is held back", "data: a\n\ndata: b\n", {{"message", "a", "", false}}},
  };
  for (const auto& c : cases) {
    // Pieces of one character split every line, and CR from LF too.
    for (size_t piece : {size_t(1), size_t(3), c.stream.size()}) {
      EXPECT_EQ(parse(c.stream, piece), c.want) << c.name << ", pieces of " << piece;
    }
  }
}

}  // namespace
}  // namespace dsx::http
