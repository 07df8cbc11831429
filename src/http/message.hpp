// Request and Response: what a handler sees of one HTTP exchange.
//
// The request body is not read before the handler runs: the handler pulls as much of it as it
// wants through readBody, like reading a stream, so a large upload can be consumed piece by piece
// and an oversized body is never buffered whole. A body left unread ends the connection after
// the answer instead of keeping it alive.
#pragma once

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"

namespace dsx::http {

using Fields = boost::beast::http::fields;
using Header = boost::beast::http::request_header<>;
using Status = boost::beast::http::status;
using Field = boost::beast::http::field;

// The segments of a path that a route's pattern names, as (name, value) pairs.
using PathValues = std::vector<std::pair<std::string, std::string>>;

class Request {
 public:
  // Reads up to n bytes of the body into dst; 0 means the body has ended.
  using BodyReader = std::function<Result<size_t>(char* dst, size_t n)>;

  // The header is borrowed: it must outlive the request (the server keeps it in its parser).
  Request(const Header& header, BodyReader body, Context ctx);

  std::string_view method() const { return header_->method_string(); }
  std::string_view target() const { return header_->target(); }
  // The decoded path of the target ("/" when the target has none) and the raw query.
  const std::string& path() const { return path_; }
  const std::string& rawQuery() const { return rawQuery_; }
  // The path segment that the matched route's pattern names {name}; empty when it names none.
  std::string_view pathValue(std::string_view name) const;
  // Set by the router before the handler runs.
  void setPathValues(PathValues values) { pathValues_ = std::move(values); }
  // The first value of a header field, or empty.
  std::string_view header(std::string_view name) const;
  const Header& headers() const { return *header_; }
  // Ends when the server shuts down.
  const Context& context() const { return ctx_; }

  // Reads up to n bytes of the body; 0 at its end.
  Result<size_t> readSome(char* dst, size_t n) { return body_(dst, n); }
  // Reads the body until it ends or limit bytes have been read. truncated tells whether more
  // was left.
  Result<std::string> readBody(size_t limit, bool* truncated = nullptr);

 private:
  const Header* header_;
  BodyReader body_;
  Context ctx_;
  std::string path_;
  std::string rawQuery_;
  PathValues pathValues_;
};

// What one pull of a BodyStream gives, written in order: texts of its own, and shared texts that
// are held, not copied, until the client has taken them. A stream whose client stops reading
// thus pins no copy of what it was sending (event data stays shared with where it came from).
class StreamPieces {
 public:
  void append(std::string_view text);
  void share(std::shared_ptr<const std::string> text);
  bool empty() const { return bytes_ == 0; }
  size_t bytes() const { return bytes_; }
  // The pieces in order; valid until the next change.
  std::vector<std::string_view> views() const;

 private:
  struct Piece {
    std::string own;
    std::shared_ptr<const std::string> shared;
  };
  std::vector<Piece> pieces_;
  size_t bytes_ = 0;
};

// The source of a streamed answer body (Response::stream), which the server's I/O threads write
// as the source has data, without a handler thread. The contract:
//   - open(wake) is called once, on the connection's I/O thread, before any pull. wake may be
//     called from any thread, any number of times, also after close: it tells the server that
//     pull has something to give, is cheap, and never calls back into the source.
//   - pull(out, idle) runs on the I/O thread: after open, after each piece has been taken by the
//     client, after a wake, and with idle set when nothing was written for
//     ServerLimits::streamIdle (the source may then append a keep-alive). It adds what is ready
//     to out (nothing is fine) and returns false when the body is complete.
//   - close() is called once, on the I/O thread, when the stream ends for any reason: the source
//     completed, the client went away or did not take a piece within ServerLimits::answerWrite,
//     or the server closed. No pull follows it.
// None of the three may block; the source is destroyed on any thread.
class BodyStream {
 public:
  virtual ~BodyStream() = default;
  virtual void open(std::function<void()> wake) = 0;
  virtual bool pull(StreamPieces& out, bool idle) = 0;
  virtual void close() = 0;
};

class Response : public boost::beast::http::response<boost::beast::http::string_body> {
 public:
  using Message = boost::beast::http::response<boost::beast::http::string_body>;

  Response() { result(Status::ok); }
  void setHeader(Field f, std::string_view v) { set(f, v); }
  void setHeader(std::string_view name, std::string_view v) { set(name, v); }
  std::string_view header(std::string_view name) const;

  // Close the connection without sending anything (used to simulate broken peers).
  bool dropConnection = false;
  // When set, the body is streamed from this source instead of body() (see BodyStream): the
  // server writes the status and header fields, then the source's pieces as chunks, and closes
  // the connection at its end.
  std::shared_ptr<BodyStream> stream;
};

using Handler = std::function<void(Request&, Response&)>;

}  // namespace dsx::http
