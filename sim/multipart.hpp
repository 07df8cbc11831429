// MultipartReader: reads a multipart/form-data request body part by part, as a stream.
//
// Only a bounded window of the body is held at any time (kMultipartWindow), so a form carrying
// a file of many gigabytes passes through in constant memory. The body is read into the window
// in large pieces and a part's content is handed out as views into it, so each byte is copied
// once (by the transport, into the window) and looked at once (by the delimiter search): the
// reader keeps up with a sender on loopback. The boundary comes from the request's
// Content-Type. Part headers are limited to 16 KiB.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "http/message.hpp"

namespace dsx::sim {

inline constexpr size_t kMultipartWindow = 1 << 20;

struct FormPart {
  std::string name;      // form-data name
  std::string fileName;  // filename parameter, empty for a plain field
  std::string contentType;
};

// The boundary parameter of a multipart/form-data content type; an error for any other type.
Result<std::string> multipartBoundary(std::string_view contentType);

class MultipartReader {
 public:
  MultipartReader(http::Request& req, std::string boundary);

  // Skips what is left of the current part and returns the next part's headers, or nullopt
  // after the closing boundary.
  Result<std::optional<FormPart>> next();
  // The next bytes of the current part, as a view into the reader's window that stays valid
  // until the next call on the reader; empty at the part's end.
  Result<std::string_view> readSome();
  // Reads the whole current part, which must not be longer than limit.
  Result<std::string> readAll(size_t limit);

 private:
  std::string_view window() const { return {buf_.get() + begin_, end_ - begin_}; }
  // Reads more of the body into the window (after moving what is left of it to the front);
  // false at the body's end.
  Result<bool> fill();

  http::Request& req_;
  std::string delimiter_;  // CRLF "--" boundary
  std::unique_ptr<char[]> buf_;
  size_t begin_ = 0;  // the window is buf_[begin_, end_)
  size_t end_ = 0;
  bool eof_ = false;
  bool inPart_ = false;
  bool started_ = false;
  bool done_ = false;
};

}  // namespace dsx::sim
