/*
 * Cuts the bytes into lines and applies each to the event being built; everything unfinished stays
 * in members, so pieces may split anywhere.
 */
#include "http/event_parser.hpp"

namespace dsx::http {

void EventParser::feed(std::string_view piece, const OnEvent& onEvent) {
  for (char c : piece) {
    if (afterCR_) {
      afterCR_ = false;
      if (c == '\n') continue;  // the LF of a CRLF
    }
    if (c == '\r' || c == '\n') {
      afterCR_ = c == '\r';
      // The view points into partial_, so clearing must wait until line() returns.
      line(partial_, onEvent);
      partial_.clear();
      continue;
    }
    partial_ += c;
  }
}

void EventParser::line(std::string_view text, const OnEvent& onEvent) {
  if (text.empty()) {
    if (hasData_) {
      event_.lastID = lastID_;
      onEvent(event_);
    }
    // Also discards a block without data, but its id survives in lastID_.
    event_ = ServerEvent();
    hasData_ = false;
    return;
  }
  if (text.front() == ':') return;  // a comment
  auto colon = text.find(':');
  // Without a colon, npos takes the whole line as the field, with an empty value.
  std::string_view field = text.substr(0, colon);
  std::string_view value;
  if (colon != std::string_view::npos) {
    value = text.substr(colon + 1);
    if (value.starts_with(' ')) value.remove_prefix(1);
  }
  if (field == "event") {
    event_.type = value;
  } else if (field == "data") {
    // Tests hasData_, not emptiness: "data" then "data: x" gives "\nx".
    if (hasData_) event_.data += '\n';
    event_.data += value;
    hasData_ = true;
  } else if (field == "id" && value.find('\0') == std::string_view::npos) {
    lastID_ = value;
    event_.hasID = true;
  }
}

}  // namespace dsx::http
