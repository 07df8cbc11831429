#include "http/server.hpp"

#include <algorithm>
#include <array>
#include <exception>

#include <nlohmann/json.hpp>

#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <cerrno>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_range.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/chunk_encode.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/serializer.hpp>
#include <boost/beast/http/write.hpp>
#include <future>
#include <optional>
#include <thread>
#include <vector>

#include "core/log.hpp"

namespace dsx::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;

namespace {
constexpr std::string_view kBusy =
    R"({"error":"too many requests are being handled; try again shortly"})";
constexpr std::string_view kHandlerFailed =
    R"({"error":"internal error: the request could not be handled"})";
// Beast reads from the socket into the connection's buffer only as much as that buffer has room
// for (at least 512 bytes, at most 64 KiB a read), and the buffer keeps the size the header
// needed: a large body would arrive in reads of a few hundred bytes, a system call each. A
// handler that asks for body pieces of this size or more gets reads of this size; the buffer
// shrinks back once its request has been answered.
constexpr size_t kBodyReadBuffer = 64 * 1024;

}  // namespace

// Half the process's descriptor limit: the rest stays for files and outgoing calls.
size_t connectionCap(const ServerLimits& limits) {
  if (limits.maxConnections > 0) return limits.maxConnections;
  rlimit lim{};
  if (::getrlimit(RLIMIT_NOFILE, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return 1 << 16;
  return std::max<size_t>(16, lim.rlim_cur / 2);
}

// One single-threaded io_context per I/O thread: a connection stays on one thread, and no
// thread hands work to another (that hand-off, not the HTTP work, dominated the cost).
struct Server::Impl {
  explicit Impl(int threads) {
    for (int i = 0; i < threads; ++i) {
      ios.push_back(std::make_unique<asio::io_context>(1));
      work.emplace_back(ios.back()->get_executor());
    }
    acceptor.emplace(*ios.front());
    acceptPause.emplace(*ios.front());
  }
  asio::io_context& next() { return *ios[nextIO++ % ios.size()]; }

  std::vector<std::unique_ptr<asio::io_context>> ios;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::optional<tcp::acceptor> acceptor;
  std::optional<asio::steady_timer> acceptPause;  // on the accepting thread
  size_t nextIO = 0;                              // used by the accepting thread only
};

// One connection. It is owned by one party at a time: the I/O threads while reading a header
// or writing an answer, or a thread of the handler pool from the header to the end of its handler
// (its body reads run on the I/O thread while the handler thread waits for them).
class Server::Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server& server, tcp::socket socket)
      : server_(server),
        socket_(std::move(socket)),
        fd_(socket_.native_handle()),
        deadline_(socket_.get_executor()),
        idle_(socket_.get_executor()) {
    server_.track(fd_, &waitingSince_);
  }
  ~Session() {
    if (stream_) {  // destroyed with the I/O context, its stream still open
      waker_->shut();
      stream_->close();
    }
    server_.untrack(fd_);  // before the descriptor closes, so close() never shuts a reused one
    error_code ec;
    socket_.close(ec);
    server_.descriptorFreed();
  }

  void readHeader() {
    if (server_.closed_) return;
    if (buffer_.capacity() >= kBodyReadBuffer) buffer_.shrink_to_fit();  // after a large body
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(server_.limits_.maxHeaderBytes));
    parser_->body_limit(boost::none);  // handlers read as much as they want
    bodyDeadline_.reset();
    waitingSince_.store(server_.nextWait_.fetch_add(1, std::memory_order_relaxed),
                        std::memory_order_relaxed);
    uint64_t read = armDeadline(SteadyClock::now() + server_.limits_.headerRead);
    beast::http::async_read_header(socket_, buffer_, *parser_,
                                   [self = shared_from_this(), read](error_code ec, size_t) {
                                     self->waitingSince_.store(0, std::memory_order_relaxed);
                                     self->disarmDeadline(read);
                                     self->onHeader(ec);
                                   });
  }

 private:
  // Runs on the connection's I/O thread. When `at` passes before the operation numbered by the
  // returned value is disarmed, the socket's pending operations are cancelled, which ends that
  // operation with operation_aborted. The socket stays open so its descriptor is not reused
  // before the session untracks it.
  uint64_t armDeadline(SteadyClock::time_point at) {
    uint64_t read = ++reads_;
    deadline_.expires_at(at);
    deadline_.async_wait([weak = weak_from_this(), read](error_code ec) {
      auto self = weak.lock();
      if (ec || !self || self->armedRead_ != read) return;
      error_code ignored;
      self->socket_.cancel(ignored);
    });
    armedRead_ = read;
    return read;
  }
  void disarmDeadline(uint64_t read) {
    if (armedRead_ != read) return;
    armedRead_ = 0;
    deadline_.cancel();
  }

  void onHeader(error_code ec) {
    if (ec == beast::http::error::header_limit) {
      answerAtOnce(Status::request_header_fields_too_large,
                   R"({"error":"request header too large: more than )" +
                       std::to_string(server_.limits_.maxHeaderBytes) + R"( bytes"})");
      return;
    }
    if (ec) {
      if (ec != beast::http::error::end_of_stream && ec != asio::error::eof &&
          ec != asio::error::connection_reset && ec != asio::error::operation_aborted &&
          !server_.closed_) {
        res_ = Response();
        res_.result(Status::bad_request);
        res_.body() = "400 Bad Request";
        keepAlive_ = false;
        finish(/*head=*/false);
        writeAsync();
      }
      return;
    }
    makeRequest(server_.ctx_);
    if (parser_->is_done() && server_.quick_ && server_.quick_(*req_)) {
      serve();
      writeAsync();
      return;
    }
    // The request gets a Context of its own, which its client's leaving ends too.
    auto [ctx, cancel] = Context::withCancel(server_.ctx_);
    makeRequest(std::move(ctx));
    cancelRequest_ = std::move(cancel);
    if (parser_->is_done()) watchPeer();
    // The work guard keeps the I/O threads running while the handler may still read its body
    // through them.
    auto handed =
        server_.handlers_.tryRun([self = shared_from_this(),
                                  guard = asio::make_work_guard(socket_.get_executor())]() mutable {
          self->serveOnOwnThread();
          self.reset();  // the session may not outlive the server's wait for its handlers
        });
    if (handed && *handed) return;
    stopWatching();
    cancelRequest_();
    if (!handed) {
      nlohmann::json body = {{"error", handed.error().text()}};
      return answerAtOnce(Status::internal_server_error, body.dump());
    }
    answerAtOnce(Status::service_unavailable, kBusy);
  }

  // Answers on the I/O thread without running the handler; the connection then closes, since
  // the request's body (if any) was not read.
  void answerAtOnce(Status status, std::string_view json) {
    res_ = Response();
    res_.version(parser_->get().version());
    res_.result(status);
    res_.set(Field::content_type, "application/json");
    res_.body() = json;
    keepAlive_ = false;
    finish(parser_->get().method() == beast::http::verb::head);
    writeAsync();
  }

  void makeRequest(Context ctx) {
    bool expectContinue = beast::iequals(parser_->get()[Field::expect], "100-continue");
    Request::BodyReader reader = [this, expectContinue](char* dst, size_t n) -> Result<size_t> {
      if (parser_->is_done() || n == 0) return size_t{0};
      if (expectContinue && !continueSent_) {
        // The client waits for leave to send its body; give it when the body is first read.
        continueSent_ = true;
        static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
        error_code ec;
        asio::write(socket_, asio::buffer(kContinue.data(), kContinue.size()), ec);
      }
      parser_->get().body().data = dst;
      parser_->get().body().size = n;
      error_code ec = readBodyOnIOThread(n >= kBodyReadBuffer);
      if (ec == beast::http::error::need_buffer) ec = {};
      if (ec) {
        bodyFailed_ = true;
        if (ec == asio::error::operation_aborted && !server_.closed_) {
          return fail("read request body: no body within the time allowed");
        }
        return fail("read request body: " + ec.message());
      }
      return n - parser_->get().body().size;
    };
    req_.emplace(parser_->get().base(), std::move(reader), std::move(ctx));
    res_ = Response();
    res_.version(parser_->get().version());
    bodyFailed_ = false;
    continueSent_ = false;
  }

  // Called on the handler's thread: the read runs on the connection's I/O thread, under the
  // body's deadline (counted from its first read), and this thread waits for its outcome. Once
  // the body has been read whole, the I/O thread watches for the client leaving.
  error_code readBodyOnIOThread(bool large) {
    if (!bodyDeadline_) bodyDeadline_ = SteadyClock::now() + server_.limits_.bodyRead;
    std::promise<error_code> outcome;
    auto done = outcome.get_future();
    asio::post(socket_.get_executor(), [this, &outcome, large] {
      if (large && buffer_.capacity() < kBodyReadBuffer) buffer_.reserve(kBodyReadBuffer);
      uint64_t read = armDeadline(*bodyDeadline_);
      beast::http::async_read(
          socket_, buffer_, *parser_, [this, &outcome, read](error_code ec, size_t) {
            disarmDeadline(read);
            if ((!ec || ec == beast::http::error::need_buffer) && parser_->is_done()) {
              watchPeer();
            }
            outcome.set_value(ec);
          });
    });
    return done.get();
  }

  // On the I/O thread, while a handler runs with the request read whole: the socket turning
  // readable with nothing to read means the client closed its end (or reset the connection),
  // so the request's Context ends. Bytes to read (a pipelined request, say) end the watch,
  // since they show nothing about the client.
  void watchPeer() {
    uint64_t watch = ++watches_;
    watching_ = watch;
    socket_.async_wait(tcp::socket::wait_read, [self = shared_from_this(), watch](error_code ec) {
      if (ec || self->watching_ != watch) return;
      char c;
      ssize_t n = ::recv(self->fd_, &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) {
        self->watchPeer();
        return;
      }
      self->watching_ = 0;
      if (n <= 0) self->cancelRequest_();
    });
  }
  void stopWatching() {
    if (watching_ == 0) return;
    watching_ = 0;
    error_code ignored;
    socket_.cancel(ignored);  // the watch is the socket's only pending operation
  }

  // Runs the handler. One that throws gets a 500 answer with a JSON error, and the connection
  // closes since what the handler left of its body is unknown.
  void serve() {
    try {
      server_.handler_(*req_, res_);
    } catch (const std::exception& e) {
      handlerFailed(e.what());
    } catch (...) {
      handlerFailed("unknown exception");
    }
    keepAlive_ = parser_->keep_alive() && parser_->is_done() && !bodyFailed_ &&
                 !res_.dropConnection && !server_.closed_;
    if (!res_.stream) finish(parser_->get().method() == beast::http::verb::head);
  }
  void handlerFailed(std::string_view what) {
    logLine("http: " + std::string(req_->method()) + " " + req_->path() +
            ": handler failed: " + std::string(what));
    res_ = Response();
    res_.version(parser_->get().version());
    res_.result(Status::internal_server_error);
    res_.set(Field::content_type, "application/json");
    res_.body() = kHandlerFailed;
    bodyFailed_ = true;
  }

  // Completes the answer's header; a HEAD answer keeps its length but sends no body.
  void finish(bool head) {
    res_.keep_alive(keepAlive_);
    res_.prepare_payload();
    if (head) {
      auto length = res_.body().size();
      res_.body().clear();
      res_.content_length(length);
    }
  }

  // The answer as bytes on the wire (wire_), in one piece so it goes out in one write: whole, or
  // its header alone (a streamed answer's body follows).
  void serialize(bool headerOnly = false) {
    wire_.clear();
    beast::http::response_serializer<beast::http::string_body> sr(res_);
    sr.split(headerOnly);
    error_code ec;
    do {
      sr.next(ec, [&](error_code&, const auto& buffers) {
        appendBuffers(wire_, buffers);
        sr.consume(beast::buffer_bytes(buffers));
      });
    } while (!ec && !(headerOnly ? sr.is_header_done() : sr.is_done()));
  }
  template <class Buffers>
  static void appendBuffers(std::string& to, const Buffers& buffers) {
    for (auto b : beast::buffers_range_ref(buffers)) {
      to.append(static_cast<const char*>(b.data()), b.size());
    }
  }

  void writeAsync() {
    if (res_.stream) return startStream();
    serialize();
    writeWire();
  }
  // On the I/O thread: writes the serialized answer. Most answers fit the socket's buffer and
  // go out at once; the rest is written under the write deadline, and a client that does not
  // take it in time loses the connection.
  void writeWire() {
    ssize_t n = ::send(fd_, wire_.data(), wire_.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (n == static_cast<ssize_t>(wire_.size())) return afterAnswer();
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) return;  // gone
    size_t sent = n > 0 ? static_cast<size_t>(n) : 0;
    uint64_t write = armDeadline(SteadyClock::now() + server_.limits_.answerWrite);
    asio::async_write(socket_, asio::buffer(wire_.data() + sent, wire_.size() - sent),
                      [self = shared_from_this(), write](error_code ec, size_t) {
                        self->disarmDeadline(write);
                        if (!ec) self->afterAnswer();
                      });
  }

  // On the handler's thread: runs the handler, ends the request's Context, and leaves the
  // writing of the answer to the I/O thread.
  void serveOnOwnThread() {
    serve();
    cancelRequest_();
    if (!res_.dropConnection && !res_.stream) serialize();
    asio::post(socket_.get_executor(), [self = shared_from_this()] {
      self->stopWatching();
      if (self->res_.stream) return self->startStream();
      if (!self->res_.dropConnection) self->writeWire();
    });
  }

  // ---- a streamed answer (BodyStream), on the I/O thread from here on ----
  //
  // The header goes out first, then each piece the source gives as one chunk (HTTP/1.1; an
  // HTTP/1.0 answer's body simply ends with the connection). One write is in flight at a time,
  // under the write deadline; after each, the source is asked again, and when it has nothing the
  // session waits for its wake or for limits.streamIdle. A read loop meanwhile drops whatever the
  // client sends and sees it leave. The connection always closes at the end.

  // What a source's wake reaches: a pump of the session on its I/O thread, at most one queued.
  // Shut when the stream ends, after which wakes do nothing (they may come from another thread
  // at any moment, even while the I/O context is going away).
  struct StreamWaker {
    std::mutex mu;
    bool open = true;
    std::atomic<bool> queued{false};
    asio::any_io_executor executor;
    std::weak_ptr<Session> session;
    void shut() {
      std::lock_guard lock(mu);
      open = false;
    }
  };

  void startStream() {
    stream_ = std::move(res_.stream);
    acknowledgeWithin(server_.limits_.answerWrite);
    const bool head = parser_->get().method() == beast::http::verb::head;
    chunked_ = res_.version() >= 11 && !head;
    keepAlive_ = false;
    res_.keep_alive(false);
    res_.body().clear();
    res_.erase(Field::content_length);
    if (chunked_) res_.chunked(true);
    serialize(/*headerOnly=*/true);  // announcing the chunked coding when the body uses it
    waker_ = std::make_shared<StreamWaker>();
    waker_->executor = socket_.get_executor();
    waker_->session = weak_from_this();
    stream_->open([waker = waker_] {
      std::lock_guard lock(waker->mu);
      if (!waker->open || waker->queued.exchange(true)) return;
      asio::post(waker->executor, [waker] {
        waker->queued = false;
        if (auto self = waker->session.lock()) self->pumpStream(false);
      });
    });
    if (head || server_.closed_) streamFinishing_ = true;
    readWhileStreaming();
    writeStreamWire();
  }

  // A client whose end went silent (its machine off, its link cut) neither closes nor resets:
  // what the stream writes fits the socket's buffer, so no write waits, and the system would
  // send it again unanswered for a quarter of an hour. Bytes sent and not acknowledged within
  // `bound` fail the connection instead, which ends the stream; the keep-alives make sure there
  // are such bytes to find a silent client by.
  void acknowledgeWithin(SteadyClock::duration bound) {
    const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(bound).count();
    const auto timeout = static_cast<unsigned int>(std::max<int64_t>(ms, 1));
    ::setsockopt(fd_, IPPROTO_TCP, TCP_USER_TIMEOUT, &timeout, sizeof timeout);
  }

  void pumpStream(bool idle) {
    if (!stream_ || streamWriting_) return;
    if (server_.closed_) return endStream();
    pieces_ = {};
    const bool more = stream_->pull(pieces_, idle);
    if (pieces_.empty() && more) {
      idle_.expires_after(server_.limits_.streamIdle);
      idle_.async_wait([weak = weak_from_this()](error_code ec) {
        auto self = weak.lock();
        if (!ec && self) self->pumpStream(true);
      });
      return;
    }
    // The pieces go out as they are, framed by a chunk header before and the chunk's end after.
    wire_.clear();
    wireTail_.clear();
    if (chunked_ && !pieces_.empty()) {
      appendBuffers(wire_, beast::http::chunk_header(pieces_.bytes()));
      appendBuffers(wireTail_, beast::http::chunk_crlf());
    }
    if (!more) {
      if (chunked_) appendBuffers(wireTail_, beast::http::make_chunk_last());
      streamFinishing_ = true;
    }
    writeStreamWire();
  }

  // Writes wire_, the pieces pulled and wireTail_; the pieces are let go once written.
  void writeStreamWire() {
    streamWriting_ = true;
    wireBuffers_.clear();
    if (!wire_.empty()) wireBuffers_.emplace_back(wire_.data(), wire_.size());
    for (auto v : pieces_.views())
      wireBuffers_.emplace_back(v.data(), v.size());
    if (!wireTail_.empty()) wireBuffers_.emplace_back(wireTail_.data(), wireTail_.size());
    uint64_t write = armDeadline(SteadyClock::now() + server_.limits_.answerWrite);
    asio::async_write(socket_, wireBuffers_,
                      [self = shared_from_this(), write](error_code ec, size_t) {
                        self->disarmDeadline(write);
                        self->streamWriting_ = false;
                        self->pieces_ = {};
                        if (ec || self->streamFinishing_) return self->endStream();
                        self->pumpStream(false);
                      });
  }

  void readWhileStreaming() {
    socket_.async_read_some(asio::buffer(discard_),
                            [self = shared_from_this()](error_code ec, size_t) {
                              if (ec) return self->endStream();
                              self->readWhileStreaming();
                            });
  }

  // Ends the stream once: wakes are shut off, the timer and the socket's pending operations
  // cancelled (so nothing keeps the session), and the source closed.
  void endStream() {
    if (!stream_) return;
    auto stream = std::move(stream_);
    waker_->shut();
    idle_.cancel();
    error_code ignored;
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.cancel(ignored);
    stream->close();
  }

  // On the I/O thread, once the answer is out: the next request, or the end of the connection.
  void afterAnswer() {
    if (keepAlive_) return readHeader();
    if (parser_ && !parser_->is_done() && !server_.closed_) lingerThenClose();
  }

  // Closing a socket that still holds unread request bytes makes the kernel send a reset, which
  // can destroy the answer before the client has read it: a client still sending an upload that
  // was refused early would see "connection reset" instead of the refusal. So the sending side is
  // shut first and what the client still sends is read and dropped until it stops, or for
  // lingerClose at most; the session (and its socket) ends with the last read.
  void lingerThenClose() {
    error_code ec;
    socket_.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return;
    armDeadline(SteadyClock::now() + server_.limits_.lingerClose);
    drain();
  }
  void drain() {
    socket_.async_read_some(asio::buffer(discard_),
                            [self = shared_from_this()](error_code ec, size_t) {
                              if (!ec && !self->server_.closed_) self->drain();
                            });
  }

  Server& server_;
  tcp::socket socket_;
  int fd_;
  // While a header read is pending: when it started, in the server's numbering of header
  // reads; 0 otherwise. The server closes the connection with the oldest first to make room.
  std::atomic<uint64_t> waitingSince_{0};
  asio::steady_timer deadline_;
  uint64_t reads_ = 0;      // numbers the operations a deadline is armed for
  uint64_t armedRead_ = 0;  // the operation the pending deadline belongs to, or 0
  uint64_t watches_ = 0;    // numbers the watches for the client leaving
  uint64_t watching_ = 0;   // the watch pending, or 0
  std::optional<SteadyClock::time_point> bodyDeadline_;
  beast::flat_buffer buffer_;
  std::optional<beast::http::request_parser<beast::http::buffer_body>> parser_;
  std::optional<Request> req_;
  CancelFunc cancelRequest_;  // ends the Context of the request on a handler thread
  Response res_;
  std::string wire_;
  // A streamed answer's write: the pieces pulled, the chunk's end after them, and the buffers.
  StreamPieces pieces_;
  std::string wireTail_;
  std::vector<asio::const_buffer> wireBuffers_;
  std::array<char, 16384> discard_{};  // what a lingering close or a stream reads and drops
  // A streamed answer: its source while it is open, its wake, the keep-alive timer.
  std::shared_ptr<BodyStream> stream_;
  std::shared_ptr<StreamWaker> waker_;
  asio::steady_timer idle_;
  bool chunked_ = false;
  bool streamWriting_ = false;
  bool streamFinishing_ = false;  // the write in flight is the last
  bool keepAlive_ = false;
  bool bodyFailed_ = false;
  bool continueSent_ = false;
};

Server::Server(Handler handler, QuickPredicate quick, ServerLimits limits, int ioThreads)
    : handler_(std::move(handler)),
      quick_(std::move(quick)),
      limits_(limits),
      ioThreads_(ioThreads < 1 ? 1 : ioThreads),
      impl_(std::make_unique<Impl>(ioThreads_)),
      maxConnections_(connectionCap(limits_)),
      handlers_(limits_.maxHandlers, limits_.handlerIdle) {
  std::tie(ctx_, cancel_) = Context::withCancel({});
}

Server::~Server() {
  close();
  handlers_.close();
  impl_.reset();  // destroys sessions still queued in the I/O context
}

dsx::Status Server::listen(const std::string& host, uint16_t port) {
  error_code ec;
  auto& acceptor = *impl_->acceptor;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {  // no IPv6 here: listen on IPv4 only
      ec.clear();
      if (acceptor.is_open()) acceptor.close(ec);
      endpoint = tcp::endpoint(tcp::v4(), port);
      acceptor.open(endpoint.protocol(), ec);
    }
  } else {
    auto address = asio::ip::make_address(host, ec);
    if (ec) return fail("listen tcp " + host + ":" + std::to_string(port) + ": bad address");
    endpoint = tcp::endpoint(address, port);
    acceptor.open(endpoint.protocol(), ec);
  }
  std::string where = "listen tcp " + host + ":" + std::to_string(port) + ": ";
  if (ec) return fail(where + "socket: " + ec.message());
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  acceptor.bind(endpoint, ec);
  if (ec) return fail(where + "bind: " + ec.message());
  acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return fail(where + "listen: " + ec.message());
  port_ = acceptor.local_endpoint().port();
  return {};
}

void Server::accept() {
  impl_->acceptor->async_accept(impl_->next(), [this](error_code ec, tcp::socket socket) {
    if (closed_) return;
    if (ec) {
      if (ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space ||
          ec == asio::error::no_memory ||
          ec == boost::system::errc::too_many_files_open_in_system) {
        // Retrying at once would spin, since the connection stays queued. Accepting goes on
        // as soon as a descriptor is freed: that of the connection evicted here, when one
        // waits for its header; else after a pause.
        awaitingRoom_ = true;
        bool evicted;
        {
          std::lock_guard lock(mu_);
          evicted = evictOldestLocked();
        }
        if (!evicted && awaitingRoom_.exchange(false)) acceptLater();
        return;
      }
      if (ec == asio::error::connection_aborted || ec == asio::error::interrupted) {
        accept();  // passing trouble: keep accepting
        return;
      }
      {
        std::lock_guard lock(mu_);
        serveError_ = dsx::Error("accept: " + ec.message());
      }
      close();
      return;
    }
    if (admit()) {
      error_code ignored;
      socket.set_option(tcp::no_delay(true), ignored);
      std::make_shared<Session>(*this, std::move(socket))->readHeader();
    }  // else every connection is busy: this one is closed at once
    accept();
  });
}

void Server::descriptorFreed() {
  if (!awaitingRoom_.exchange(false) || closed_) return;
  asio::post(*impl_->ios.front(), [this] {
    if (!closed_) accept();
  });
}

void Server::acceptLater() {
  impl_->acceptPause->expires_after(limits_.acceptBackoff);
  impl_->acceptPause->async_wait([this](error_code ec) {
    if (!ec && !closed_) accept();
  });
}

bool Server::admit() {
  std::lock_guard lock(mu_);
  if (connections_.size() < maxConnections_) return true;
  return evictOldestLocked();
}

bool Server::evictOldestLocked() {
  // A scan, since this is rare (only at the cap or out of descriptors) and it keeps the
  // bookkeeping of every header read down to one store.
  while (true) {
    int oldest = -1;
    uint64_t since = 0;
    for (const auto& [fd, waiting] : connections_) {
      uint64_t s = waiting->load(std::memory_order_relaxed);
      if (s != 0 && (since == 0 || s < since)) {
        oldest = fd;
        since = s;
      }
    }
    if (oldest < 0) return false;
    // The header may have arrived meanwhile; then look again.
    if (!connections_[oldest]->compare_exchange_strong(since, 0)) continue;
    // Its header read ends and the session closes the socket; the descriptor cannot have been
    // reused yet, since the session untracks it under mu_ before closing it.
    ::shutdown(oldest, SHUT_RDWR);
    return true;
  }
}

dsx::Status Server::serve() {
  if (!impl_->acceptor->is_open()) return fail("serve: not listening");
  if (closed_) return {};
  accept();
  std::vector<std::thread> threads;
  for (size_t i = 1; i < impl_->ios.size(); ++i) {
    threads.emplace_back([io = impl_->ios[i].get()] { io->run(); });
  }
  impl_->ios.front()->run();
  for (auto& t : threads)
    t.join();
  std::lock_guard lock(mu_);
  if (serveError_) return fail(*serveError_);
  return {};
}

void Server::close() {
  if (closed_.exchange(true)) return;
  std::lock_guard lock(mu_);
  // shutdown() ends every pending read and write, on the I/O threads and on handler threads
  // alike; each socket is closed by the session that owns it.
  if (impl_->acceptor->is_open()) ::shutdown(impl_->acceptor->native_handle(), SHUT_RDWR);
  for (const auto& [fd, waiting] : connections_)
    ::shutdown(fd, SHUT_RDWR);
  asio::post(*impl_->ios.front(), [this] {
    error_code ec;
    impl_->acceptor->close(ec);
    impl_->acceptPause->cancel();
    impl_->work.clear();
  });
  cancel_();  // after the connections are shut, so no handler answers on one
}

void Server::track(int fd, std::atomic<uint64_t>* waitingSince) {
  std::lock_guard lock(mu_);
  connections_[fd] = waitingSince;
  if (closed_) ::shutdown(fd, SHUT_RDWR);
}

void Server::untrack(int fd) {
  std::lock_guard lock(mu_);
  connections_.erase(fd);
}

}  // namespace dsx::http
