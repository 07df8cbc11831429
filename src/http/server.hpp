// Server: the HTTP/1.1 transport on Boost.Beast.
//
// Connections are read and written asynchronously by a few I/O threads. A request whose handler
// is known not to block (the `quick` predicate: health, the landing page, redirects, preflight)
// and that has no body is handled right on the I/O thread; every other request is handed, with
// its connection, to a thread of the handler pool (handler_pool.hpp) that it has to itself until
// its handler returns, where the handler may block on the host bridge or on a lock and read its
// body as a stream. Its answer is written by the I/O threads, so the thread (and its handler
// slot) is free for the next request as soon as the handler returns. The pool starts threads as
// requests need them, up to limits.maxHandlers, and ends those idle for limits.handlerIdle.
//
// Each request handled on a thread gets a Context of its own (a child of the server's): it ends
// when the handler returns, when the server closes, and when the client goes away, which the
// I/O thread sees once the request's body has been read (the peer's end of the stream or a
// reset), so host calls made for a client that left are aborted.
//
// Nobody can hold a thread, a slot or the descriptors for ever: a request header must arrive
// within limits.headerRead of the read starting and be at most limits.maxHeaderBytes (else 431),
// a body must arrive within limits.bodyRead of its first read, an answer must be taken within
// limits.answerWrite (else the connection is dropped), and at most limits.maxHandlers requests
// are handled on threads at once; beyond that, and when a thread cannot be started, the request
// is answered at once (503, 500) with a JSON error. A handler that throws is answered 500 with
// a JSON error and the connection closes.
//
// Open connections are capped (limits.maxConnections, by default half the descriptor limit):
// a connection beyond the cap takes the place of the one that has waited longest for a request
// header (an idle keep-alive connection, or a client that sends its header slowly), or is
// closed at once when every connection is busy. When accepting fails for want of descriptors,
// the server closes that oldest waiting connection too and pauses accepting for
// limits.acceptBackoff instead of retrying at once, so it neither spins nor stops serving.
//
// An answer may instead stream its body (Response::stream, see BodyStream in message.hpp): the
// handler that sets it up returns at once, and from then on the I/O threads alone drive it,
// writing the header and then each piece the source has ready as a chunk, asking it for a
// keep-alive after limits.streamIdle without a write, and ending it (the connection closes) when
// the source completes, the client goes away (closes or resets its end, or leaves what was sent
// unacknowledged for limits.answerWrite: a client gone silent is found by the next keep-alive)
// or does not take a piece within limits.answerWrite, or the server closes. An open stream holds
// no thread and no handler slot, only its connection.
//
// close() ends serving at once: the listener and every open connection are shut, handlers
// still running see their request Context end, and serve() returns once they have.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "core/context.hpp"
#include "core/error.hpp"
#include "http/handler_pool.hpp"
#include "http/message.hpp"
#include "http/server_limits.hpp"

namespace dsx::http {

// Tells whether the handler for a request answers without blocking.
using QuickPredicate = std::function<bool(const Request&)>;

class Server {
 public:
  Server(Handler handler, QuickPredicate quick, ServerLimits limits, int ioThreads = 2);
  ~Server();  // closes and joins every handler thread once its handler has returned

  // Binds and listens. host "" listens on every interface (IPv6 and IPv4 where possible).
  // Port 0 picks a free port; port() tells which.
  dsx::Status listen(const std::string& host, uint16_t port);
  uint16_t port() const { return port_; }

  // Serves until close(); returns an error when accepting fails for another reason.
  dsx::Status serve();
  // Shuts the listener and every open connection; may be called from any thread, more than once.
  void close();

  // The handler threads: started so far, alive now, running a handler now.
  HandlerPool::Figures handlerThreads() const { return handlers_.figures(); }

 private:
  class Session;
  struct Impl;
  void accept();
  void acceptLater();
  // Called by a session once its descriptor is closed: resumes accepting that waits for room.
  void descriptorFreed();
  // Connection bookkeeping, called by the session that owns fd; waitingSince is the session's
  // (see Session).
  void track(int fd, std::atomic<uint64_t>* waitingSince);
  void untrack(int fd);
  // Makes room for one more connection; false when every connection is busy. Called by the
  // accepting thread.
  bool admit();
  // Shuts the connection that has waited longest for a header, if any; mu_ held.
  bool evictOldestLocked();

  Handler handler_;
  QuickPredicate quick_;
  ServerLimits limits_;
  int ioThreads_;
  std::unique_ptr<Impl> impl_;
  uint16_t port_ = 0;
  Context ctx_;
  CancelFunc cancel_;
  std::atomic<bool> closed_{false};

  size_t maxConnections_;

  std::atomic<uint64_t> nextWait_{1};  // numbers the header reads
  // Accepting stopped for want of descriptors and resumes when one is freed; whoever clears it
  // resumes accepting.
  std::atomic<bool> awaitingRoom_{false};

  std::mutex mu_;                                      // guards the two below
  std::map<int, std::atomic<uint64_t>*> connections_;  // descriptor -> its session's waitingSince
  std::optional<dsx::Error> serveError_;

  HandlerPool handlers_;  // last: its threads are joined before anything else goes
};

}  // namespace dsx::http
