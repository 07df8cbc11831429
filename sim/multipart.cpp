#include "sim/multipart.hpp"

#include <algorithm>
#include <cstring>

#include "core/strings.hpp"

namespace dsx::sim {

namespace {

constexpr size_t kChunk = 64 * 1024;
constexpr size_t kMaxHeaders = 16 * 1024;

// The value of parameter key in a header value such as `form-data; name="a"; filename="b"`.
std::string headerParam(std::string_view value, std::string_view key) {
  for (const auto& piece : split(value, ';')) {
    std::string_view p = trim(piece);
    auto eq = p.find('=');
    if (eq == std::string_view::npos || !equalFoldASCII(trim(p.substr(0, eq)), key)) continue;
    std::string_view v = trim(p.substr(eq + 1));
    if (v.size() >= 2 && v.front() == '"' && v.back() == '"') v = v.substr(1, v.size() - 2);
    return std::string(v);
  }
  return {};
}

}  // namespace

Result<std::string> multipartBoundary(std::string_view contentType) {
  auto semi = contentType.find(';');
  if (!equalFoldASCII(trim(contentType.substr(0, semi)), "multipart/form-data"))
    return fail("content type must be multipart/form-data");
  std::string boundary = headerParam(contentType, "boundary");
  if (boundary.empty() || boundary.size() > 70) return fail("multipart boundary is missing");
  return boundary;
}

MultipartReader::MultipartReader(http::Request& req, std::string boundary)
    : req_(req), delimiter_("\r\n--" + boundary) {
  // The first boundary has no line break before it; pretend the body starts with one.
  buf_ = "\r\n";
}

Result<bool> MultipartReader::fill() {
  if (eof_) return false;
  compact();
  size_t old = buf_.size();
  buf_.resize(old + kChunk);
  auto n = req_.readSome(buf_.data() + old, kChunk);
  if (!n) {
    buf_.resize(old);
    return fail(n.error());
  }
  buf_.resize(old + *n);
  if (*n == 0) eof_ = true;
  return *n > 0;
}

void MultipartReader::compact() {
  if (pos_ > 0) {
    buf_.erase(0, pos_);
    pos_ = 0;
  }
}

Result<size_t> MultipartReader::read(char* dst, size_t n) {
  if (!inPart_) return 0;
  while (true) {
    std::string_view window(buf_.data() + pos_, buf_.size() - pos_);
    size_t at = window.find(delimiter_);
    if (at == 0) {
      inPart_ = false;
      return 0;
    }
    // Bytes that cannot be the start of a delimiter are safe to hand out.
    size_t safe =
        at != std::string_view::npos
            ? at
            : (window.size() >= delimiter_.size() ? window.size() - delimiter_.size() + 1 : 0);
    if (safe > 0) {
      size_t k = std::min(safe, n);
      std::memcpy(dst, window.data(), k);
      pos_ += k;
      return k;
    }
    auto more = fill();
    if (!more) return fail(more.error());
    if (!*more) return fail("multipart: body ended inside a part");
  }
}

Result<std::string> MultipartReader::readAll(size_t limit) {
  std::string out;
  char buf[4096];
  while (true) {
    auto n = read(buf, sizeof buf);
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    if (out.size() + *n > limit) return fail("multipart: form field is too long");
    out.append(buf, *n);
  }
}

Result<std::optional<FormPart>> MultipartReader::next() {
  if (done_) return std::nullopt;
  char sink[kChunk];
  while (inPart_) {  // skip the rest of the current part
    auto n = read(sink, sizeof sink);
    if (!n) return fail(n.error());
  }
  // Find the delimiter (the first one may follow a preamble), then what ends its line.
  while (true) {
    std::string_view window(buf_.data() + pos_, buf_.size() - pos_);
    size_t at = window.find(delimiter_);
    if (at != std::string_view::npos && window.size() >= at + delimiter_.size() + 2) {
      if (started_ && at != 0) return fail("multipart: data after a part");
      pos_ += at + delimiter_.size();
      break;
    }
    if (at == std::string_view::npos && window.size() > delimiter_.size())
      pos_ += window.size() - delimiter_.size();  // preamble
    auto more = fill();
    if (!more) return fail(more.error());
    if (!*more) return fail("multipart: closing boundary is missing");
  }
  started_ = true;
  if (buf_.compare(pos_, 2, "--") == 0) {
    done_ = true;
    return std::nullopt;
  }
  // Headers end at an empty line.
  size_t end;
  while ((end = buf_.find("\r\n\r\n", pos_)) == std::string::npos) {
    if (buf_.size() - pos_ > kMaxHeaders) return fail("multipart: part headers are too long");
    auto more = fill();
    if (!more) return fail(more.error());
    if (!*more) return fail("multipart: body ended inside part headers");
  }
  FormPart part;
  std::string_view headers(buf_.data() + pos_, end - pos_);
  for (const auto& line : split(headers, '\n')) {
    std::string_view l = trim(line);
    auto colon = l.find(':');
    if (colon == std::string_view::npos) continue;
    std::string_view key = trim(l.substr(0, colon));
    std::string_view value = trim(l.substr(colon + 1));
    if (equalFoldASCII(key, "Content-Disposition")) {
      part.name = headerParam(value, "name");
      part.fileName = headerParam(value, "filename");
    } else if (equalFoldASCII(key, "Content-Type")) {
      part.contentType = std::string(value);
    }
  }
  // The part's content starts after the empty line; keep the CRLF of the header's last line
  // out of it.
  pos_ = end + 4;
  inPart_ = true;
  return part;
}

}  // namespace dsx::sim
