#include "http/server.hpp"

#include <sys/socket.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#include <cstring>
#include <thread>

namespace dsx::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

namespace {
constexpr size_t kHeaderLimit = 1 << 20;
}

struct Server::Impl {
  asio::io_context io;
  tcp::acceptor acceptor{io};
};

Server::Server(Handler handler) : handler_(std::move(handler)), impl_(std::make_unique<Impl>()) {
  std::tie(ctx_, cancel_) = Context::withCancel({});
}

Server::~Server() {
  close();
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return active_ == 0; });
}

dsx::Status Server::listen(const std::string& host, uint16_t port) {
  boost::system::error_code ec;
  auto& acceptor = impl_->acceptor;
  tcp::endpoint endpoint;
  if (host.empty()) {
    endpoint = tcp::endpoint(tcp::v6(), port);
    acceptor.open(endpoint.protocol(), ec);
    if (!ec) acceptor.set_option(asio::ip::v6_only(false), ec);
    if (ec) {  // no IPv6 here: listen on IPv4 only
      ec.clear();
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

dsx::Status Server::serve() {
  auto& acceptor = impl_->acceptor;
  if (!acceptor.is_open()) return fail("serve: not listening");
  while (true) {
    int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_CLOEXEC);
    if (closed_) {
      if (fd >= 0) ::close(fd);
      return {};
    }
    if (fd < 0) {
      if (errno == EINTR || errno == ECONNABORTED || errno == EMFILE || errno == ENFILE) {
        if (errno == EMFILE || errno == ENFILE)
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
        continue;
      }
      return fail(std::string("accept: ") + std::strerror(errno));
    }
    {
      std::lock_guard lock(mu_);
      if (closed_) {
        ::close(fd);
        return {};
      }
      connections_.insert(fd);
      ++active_;
    }
    std::thread([this, fd] { serveConnection(fd); }).detach();
  }
}

void Server::close() {
  if (closed_.exchange(true)) return;
  cancel_();
  std::lock_guard lock(mu_);
  // shutdown() wakes the blocking accept and every blocking read or write; each socket is
  // closed by the thread that owns it.
  if (impl_->acceptor.is_open()) ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  for (int fd : connections_)
    ::shutdown(fd, SHUT_RDWR);
}

void Server::serveConnection(int fd) {
  {
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.assign(tcp::v6(), fd, ec);  // the protocol tag only matters for asio's bookkeeping
    socket.set_option(tcp::no_delay(true), ec);
    beast::flat_buffer buffer;

    while (!closed_) {
      beast::http::request_parser<beast::http::buffer_body> parser;
      parser.header_limit(kHeaderLimit);
      parser.body_limit(boost::none);  // handlers read as much as they want
      beast::http::read_header(socket, buffer, parser, ec);
      if (ec) {
        if (ec != beast::http::error::end_of_stream && ec != asio::error::eof &&
            ec != asio::error::connection_reset && !closed_) {
          Response bad;
          bad.result(Status::bad_request);
          bad.set(Field::connection, "close");
          bad.body() = "400 Bad Request";
          bad.prepare_payload();
          beast::http::write(socket, static_cast<Response::Message&>(bad), ec);
        }
        break;
      }

      bool bodyFailed = false;
      Request::BodyReader reader = [&](char* dst, size_t n) -> Result<size_t> {
        if (parser.is_done() || n == 0) return size_t{0};
        parser.get().body().data = dst;
        parser.get().body().size = n;
        boost::system::error_code rec;
        beast::http::read(socket, buffer, parser, rec);
        if (rec == beast::http::error::need_buffer) rec = {};
        if (rec) {
          bodyFailed = true;
          return fail("read request body: " + rec.message());
        }
        return n - parser.get().body().size;
      };
      Request req(parser.get().base(), std::move(reader), ctx_);
      Response res;
      res.version(req.headers().version());
      handler_(req, res);
      if (res.dropConnection) break;

      bool keepAlive = parser.keep_alive() && parser.is_done() && !bodyFailed && !closed_;
      res.keep_alive(keepAlive);
      res.prepare_payload();
      if (req.headers().method() == beast::http::verb::head) {
        beast::http::response<beast::http::empty_body> head(res.base());
        head.content_length(res.body().size());
        beast::http::write(socket, head, ec);
      } else {
        beast::http::write(socket, static_cast<Response::Message&>(res), ec);
      }
      if (ec || !keepAlive) break;
    }

    std::lock_guard lock(mu_);
    connections_.erase(fd);
    socket.close(ec);  // under mu_ so close() never shuts a reused descriptor
  }
  std::lock_guard lock(mu_);
  if (--active_ == 0) idle_.notify_all();
}

}  // namespace dsx::http
