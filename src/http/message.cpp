/*
 * Request settles its path and query once, in the constructor, and afterwards only hands out views
 * of them, of the borrowed header and of the route's values. The body is pulled through body_ on
 * demand, so what one read takes is gone for the next. StreamPieces collects the parts of a
 * streamed answer in order and keeps their total size beside them.
 */
#include "http/message.hpp"

#include <boost/url/parse.hpp>

namespace dsx::http {

Request::Request(const Header& header, BodyReader body, Context ctx)
    : header_(&header), body_(std::move(body)), ctx_(std::move(ctx)) {
  std::string_view t = header_->target();
  if (t.find_first_of("%?") == std::string_view::npos && t.starts_with('/')) {
    path_ = t;  // the common case: nothing to decode
    return;
  }
  // The path is decoded but the query stays encoded: "/a%20b?x=%31" gives path "/a b" and query
  // "x=%31".
  auto parsed = boost::urls::parse_origin_form(t);
  if (parsed) {
    path_ = parsed->path();
    rawQuery_ = std::string(parsed->encoded_query());
  } else {
    // Not a valid origin-form target: route it by its raw text up to the query.
    auto q = t.find('?');
    path_ = std::string(t.substr(0, q));
    if (q != std::string_view::npos) rawQuery_ = std::string(t.substr(q + 1));
  }
  if (path_.empty() || path_.front() != '/') path_.insert(path_.begin(), '/');
}

std::string_view Request::pathValue(std::string_view name) const {
  for (const auto& [key, value] : pathValues_) {
    if (key == name) return value;
  }
  return {};
}

std::string_view Request::header(std::string_view name) const {
  auto it = header_->find(name);
  if (it == header_->end()) return {};
  return it->value();
}

Result<std::string> Request::readBody(size_t limit, bool* truncated) {
  std::string out;
  char buf[16384];
  if (truncated) *truncated = false;
  while (out.size() < limit) {
    // The minimum keeps out within limit: for 20000, a full first read of 16384 leaves at most
    // 3616 for the next.
    auto n = body_(buf, std::min(sizeof buf, limit - out.size()));
    if (!n) return fail(n.error());
    if (*n == 0) return out;
    out.append(buf, *n);
  }
  // The peeked byte is consumed and not added to out.
  if (truncated) {
    // Peek one more byte to tell a body of exactly limit bytes from a longer one.
    auto n = body_(buf, 1);
    *truncated = n && *n > 0;
  }
  return out;
}

std::string_view Response::header(std::string_view name) const {
  auto it = find(name);
  if (it == end()) return {};
  return it->value();
}

void StreamPieces::append(std::string_view text) {
  if (text.empty()) return;
  // Text after a shared piece needs a new piece, or it would be written before that shared text.
  if (pieces_.empty() || pieces_.back().shared) pieces_.emplace_back();
  pieces_.back().own += text;
  bytes_ += text.size();
}

void StreamPieces::share(std::shared_ptr<const std::string> text) {
  if (!text || text->empty()) return;
  bytes_ += text->size();
  pieces_.push_back({.own = {}, .shared = std::move(text)});
}

std::vector<std::string_view> StreamPieces::views() const {
  std::vector<std::string_view> out;
  out.reserve(pieces_.size());
  for (const auto& p : pieces_)
    out.emplace_back(p.shared ? std::string_view(*p.shared) : std::string_view(p.own));
  return out;
}

}  // namespace dsx::http
