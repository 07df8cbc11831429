// EventParser: reads a server-sent event stream (text/event-stream) as it arrives in pieces of
// any size, and hands over each event once its blank line has come.
//
// The format is the WHATWG one, which no library we use reads: lines end in LF, CRLF or CR; a line
// starting with ":" is a comment; "field: value" (one blank after the colon is dropped) sets
// "event", "data" (several lines join with LF) or "id"; a blank line dispatches the event when it
// has data. The last id seen stays in force for later events without one, which is what a client
// sends back as Last-Event-ID.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace dsx::http {

struct ServerEvent {
  std::string type = "message";  // the "event" field, "message" when absent
  std::string data;
  std::string lastID;  // the last id received up to and including this event
  bool hasID = false;  // whether this event carried an id field of its own
};

class EventParser {
 public:
  using OnEvent = std::function<void(const ServerEvent&)>;

  // Feeds the next piece of the stream; calls onEvent for each event it completes.
  void feed(std::string_view piece, const OnEvent& onEvent);
  // The last id received ("" before any).
  const std::string& lastID() const { return lastID_; }

 private:
  void line(std::string_view line, const OnEvent& onEvent);

  std::string partial_;   // a line not yet ended
  bool afterCR_ = false;  // the previous piece ended in CR: an LF next ends nothing more
  ServerEvent event_;     // the event being read
  bool hasData_ = false;
  std::string lastID_;
};

}  // namespace dsx::http
