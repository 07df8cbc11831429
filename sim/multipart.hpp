// MultipartReader: reads a multipart/form-data request body part by part, as a stream.
//
// Only a small window of the body is held at any time, so a form carrying a file of many
// gigabytes passes through in constant memory. The boundary comes from the request's
// Content-Type. Part headers are limited to 16 KiB.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/error.hpp"
#include "http/message.hpp"

namespace dsx::sim {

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
  // Reads up to n bytes of the current part; 0 at its end.
  Result<size_t> read(char* dst, size_t n);
  // Reads the whole current part, which must not be longer than limit.
  Result<std::string> readAll(size_t limit);

 private:
  // Reads more of the body into the window; false at its end.
  Result<bool> fill();
  void compact();

  http::Request& req_;
  std::string delimiter_;  // CRLF "--" boundary
  std::string buf_;
  size_t pos_ = 0;
  bool eof_ = false;
  bool inPart_ = false;
  bool started_ = false;
  bool done_ = false;
};

}  // namespace dsx::sim
