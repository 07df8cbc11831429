// A client of the record event stream for tests: libcurl (http::Client with a sink) on a thread of
// its own, the stream read by http::EventParser, every event kept in order.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "core/context.hpp"
#include "http/client.hpp"
#include "http/event_parser.hpp"

namespace dsx::testing {

class EventStreamClient {
 public:
  using Events = std::vector<http::ServerEvent>;

  // Opens url (the events endpoint) as user ("" sends no identity), continuing after lastID
  // unless it is empty.
  EventStreamClient(std::string url, std::string user, std::string lastID = "") {
    std::tie(ctx_, cancel_) = Context::withCancel({});
    thread_ = std::thread([this, url = std::move(url), user = std::move(user),
                           lastID = std::move(lastID)] { run(url, user, lastID); });
  }
  ~EventStreamClient() { stop(); }

  // Disconnects and waits for the reading thread.
  void stop() {
    cancel_();
    if (thread_.joinable()) thread_.join();
  }

  Events events() const {
    std::lock_guard lock(mu_);
    return events_;
  }
  // When each of events() arrived.
  std::vector<std::chrono::steady_clock::time_point> arrivals() const {
    std::lock_guard lock(mu_);
    return arrivals_;
  }
  // The snapshot's begin and end events (kept apart from the record events above).
  Events snapshots() const {
    std::lock_guard lock(mu_);
    return snapshots_;
  }
  // The id a client would come back with.
  std::string lastID() const {
    std::lock_guard lock(mu_);
    return parser_.lastID();
  }
  // Waits up to timeout until done holds for the events (true), or the stream ended (false).
  bool waitFor(const std::function<bool(const Events&)>& done,
               std::chrono::steady_clock::duration timeout = std::chrono::seconds(60)) {
    std::unique_lock lock(mu_);
    return changed_.wait_until(lock, std::chrono::steady_clock::now() + timeout, [&] {
      return done(events_) || ended_;
    }) && done(events_);
  }
  // Waits until the first bytes of the stream have come.
  bool waitOpen(std::chrono::steady_clock::duration timeout = std::chrono::seconds(30)) {
    std::unique_lock lock(mu_);
    return changed_.wait_until(lock, std::chrono::steady_clock::now() + timeout, [&] {
      return bytes_ > 0 || ended_;
    }) && bytes_ > 0;
  }
  // How the call ended (once it has): the answer's status, or 0 for a transport error.
  int status() const {
    std::lock_guard lock(mu_);
    return status_;
  }
  std::string body() const {
    std::lock_guard lock(mu_);
    return body_;
  }
  bool ended() const {
    std::lock_guard lock(mu_);
    return ended_;
  }

 private:
  void run(const std::string& url, const std::string& user, const std::string& lastID) {
    http::Client client(std::chrono::steady_clock::duration::zero());
    http::ClientRequest req{.method = "GET", .url = url};
    if (!user.empty()) req.headers.emplace_back("X-QV-User-ID", user);
    if (!lastID.empty()) req.headers.emplace_back("Last-Event-ID", lastID);
    req.sink = [this](std::string_view piece) {
      std::lock_guard lock(mu_);
      bytes_ += piece.size();
      parser_.feed(piece, [this](const http::ServerEvent& e) {
        if (e.type == "snapshot") {
          snapshots_.push_back(e);
        } else {
          events_.push_back(e);
          arrivals_.push_back(std::chrono::steady_clock::now());
        }
      });
      changed_.notify_all();
      return true;
    };
    auto r = client.send(ctx_, req);
    std::lock_guard lock(mu_);
    ended_ = true;
    if (r) {
      status_ = r->status;
      body_ = r->body;
    }
    changed_.notify_all();
  }

  Context ctx_;
  CancelFunc cancel_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  http::EventParser parser_;
  Events events_;
  Events snapshots_;
  std::vector<std::chrono::steady_clock::time_point> arrivals_;
  size_t bytes_ = 0;
  bool ended_ = false;
  int status_ = 0;
  std::string body_;
  std::thread thread_;  // last: it starts once the rest is built
};

}  // namespace dsx::testing
