// MemoryRequest: a request as the server hands it to a handler, built in memory for the fuzz
// targets. The header is owned here; the body is served from a string in pieces of at most
// `piece` bytes, so readers that stream a body see it arrive in parts.
#pragma once

#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "http/message.hpp"

namespace dsx::fuzz {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

class MemoryRequest {
 public:
  MemoryRequest(std::string_view method, std::string_view target, std::string body,
                const HeaderList& headers = {}, size_t piece = 16384)
      : header_(makeHeader(method, target, headers)),
        body_(std::move(body)),
        piece_(std::max<size_t>(piece, 1)),
        request_(
            header_, [this](char* dst, size_t n) { return readSome(dst, n); }, Context()) {}
  MemoryRequest(const MemoryRequest&) = delete;
  MemoryRequest& operator=(const MemoryRequest&) = delete;

  http::Request& request() { return request_; }

 private:
  static http::Header makeHeader(std::string_view method, std::string_view target,
                                 const HeaderList& headers) {
    http::Header h;
    h.method_string(method);
    h.target(target);
    for (const auto& [name, value] : headers)
      h.set(name, value);
    return h;
  }

  Result<size_t> readSome(char* dst, size_t n) {
    size_t k = std::min({n, piece_, body_.size() - pos_});
    std::memcpy(dst, body_.data() + pos_, k);
    pos_ += k;
    return k;
  }

  http::Header header_;
  std::string body_;
  size_t pos_ = 0;
  size_t piece_;
  http::Request request_;
};

inline std::string text(const uint8_t* data, size_t size) {
  return std::string(reinterpret_cast<const char*>(data), size);
}

}  // namespace dsx::fuzz
