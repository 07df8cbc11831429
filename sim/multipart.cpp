#include "sim/multipart.hpp"

#include <algorithm>
#include <cstring>

#include "core/strings.hpp"

namespace dsx::sim {

namespace {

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
    : req_(req),
      delimiter_("\r\n--" + boundary),
      buf_(std::make_unique_for_overwrite<char[]>(kMultipartWindow)) {
  // The first boundary has no line break before it; pretend the body starts with one.
  std::memcpy(buf_.get(), "\r\n", 2);
  end_ = 2;
}

Result<bool> MultipartReader::fill() {
  if (eof_) return false;
  if (begin_ > 0) {
    std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
    end_ -= begin_;
    begin_ = 0;
  }
  // Part headers are bounded well below the window, and a part's content or a preamble leaves
  // less than a delimiter behind before asking for more, so there is always room.
  if (end_ == kMultipartWindow) return fail("multipart: the reader's window is full");
  auto n = req_.readSome(buf_.get() + end_, kMultipartWindow - end_);
  if (!n) return fail(n.error());
  end_ += *n;
  if (*n == 0) eof_ = true;
  return *n > 0;
}

Result<std::string_view> MultipartReader::readSome() {
  if (!inPart_) return std::string_view();
  while (true) {
    std::string_view w = window();
    size_t at = w.find(delimiter_);
    if (at == 0) {
      inPart_ = false;
      return std::string_view();
    }
    // Bytes that cannot be the start of a delimiter are safe to hand out.
    size_t safe = at != std::string_view::npos
                      ? at
                      : (w.size() >= delimiter_.size() ? w.size() - delimiter_.size() + 1 : 0);
    if (safe > 0) {
      begin_ += safe;
      return w.substr(0, safe);
    }
    auto more = fill();
    if (!more) return fail(more.error());
    if (!*more) return fail("multipart: body ended inside a part");
  }
}

Result<std::string> MultipartReader::readAll(size_t limit) {
  std::string out;
  while (true) {
    auto piece = readSome();
    if (!piece) return fail(piece.error());
    if (piece->empty()) return out;
    if (out.size() + piece->size() > limit) return fail("multipart: form field is too long");
    out.append(*piece);
  }
}

Result<std::optional<FormPart>> MultipartReader::next() {
  if (done_) return std::nullopt;
  while (inPart_) {  // skip the rest of the current part
    auto piece = readSome();
    if (!piece) return fail(piece.error());
  }
  // Find the delimiter (the first one may follow a preamble), then what ends its line.
  while (true) {
    std::string_view w = window();
    size_t at = w.find(delimiter_);
    if (at != std::string_view::npos) {
      if (started_ && at != 0) return fail("multipart: data after a part");
      if (w.size() >= at + delimiter_.size() + 2) {
        begin_ += at + delimiter_.size();
        break;
      }
      begin_ += at;  // the preamble ends here; what follows the delimiter is still to come
    } else if (w.size() > delimiter_.size()) {
      begin_ += w.size() - delimiter_.size();  // preamble
    }
    auto more = fill();
    if (!more) return fail(more.error());
    if (!*more) return fail("multipart: closing boundary is missing");
  }
  started_ = true;
  if (window().starts_with("--")) {
    done_ = true;
    return std::nullopt;
  }
  // Headers end at an empty line.
  size_t end;
  while ((end = window().find("\r\n\r\n")) == std::string_view::npos) {
    if (end_ - begin_ > kMaxHeaders) return fail("multipart: part headers are too long");
    auto more = fill();
    if (!more) return fail(more.error());
    if (!*more) return fail("multipart: body ended inside part headers");
  }
  FormPart part;
  for (const auto& line : split(window().substr(0, end), '\n')) {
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
  begin_ += end + 4;
  inPart_ = true;
  return part;
}

}  // namespace dsx::sim
