#include "sim/gateway.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>

#include "core/json.hpp"
#include "core/strings.hpp"

namespace dsx::sim {

using namespace std::chrono_literals;

namespace {

// The service reads at most 1 MiB of a request body; the gateway passes on no more.
constexpr size_t kMaxRequestBody = 1 << 20;
// What a page has not taken yet is held up to this; a stream that falls further behind ends
// (an event stream resumes where it was), an answer that large is refused.
constexpr size_t kMaxHeld = 16 << 20;
// A call during which nothing moves for this long has failed. The service's event stream sends a
// keep-alive every 15 s; a delete may wait two minutes for a pod.
constexpr auto kStall = 5min;

constexpr std::string_view kRequestFields[] = {"Content-Type", "Accept", "Last-Event-ID",
                                               "Authorization"};
constexpr std::string_view kAnswerFields[] = {"Content-Type", "Cache-Control", "Retry-After"};

std::string_view field(const http::ClientResponse& res, std::string_view name) {
  for (const auto& [key, value] : res.headers)
    if (equalFoldASCII(key, name)) return value;
  return {};
}

void answerError(http::Response& res, http::Status status, const std::string& text) {
  json::Value body = json::Value::object();
  body["error"] = text;
  res.result(status);
  res.set(http::Field::content_type, "application/json; charset=utf-8");
  res.body() = json::encode(body) + "\n";
}

}  // namespace

// One forwarded call: filled by its own thread (the header, the body's pieces, the end), read by
// the handler (until the header has come) and then, for a stream, by the transport's I/O thread.
class Gateway::Call : public http::BodyStream {
 public:
  explicit Call(std::function<void()> cancel) : cancel_(std::move(cancel)) {}

  void headerArrived(const http::ClientResponse& head) {
    std::lock_guard lock(mu_);
    head_ = head;
    changed_.notify_all();
  }

  // The sink: false ends the call (the page left, or fell too far behind).
  bool pieceArrived(std::string_view data) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      if (closed_ || held_.size() + data.size() > kMaxHeld) return false;
      held_.append(data);
      wake = wake_;
    }
    if (wake) wake();
    return true;
  }

  void ended(Result<http::ClientResponse> outcome) {
    std::function<void()> wake;
    {
      std::lock_guard lock(mu_);
      outcome_ = std::move(outcome);
      wake = wake_;
      changed_.notify_all();
    }
    if (wake) wake();
  }

  // Waits until the answer's header has arrived or the call has ended; the header, if it came.
  std::optional<http::ClientResponse> awaitHeader() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return head_ || outcome_; });
    return head_;
  }

  // Waits until the call has ended: the whole answer (a body taken piece by piece in it), or
  // why it failed.
  Result<http::ClientResponse> awaitEnd() {
    std::unique_lock lock(mu_);
    changed_.wait(lock, [&] { return outcome_.has_value(); });
    if (outcome_->has_value() && (*outcome_)->body.empty()) (*outcome_)->body = std::move(held_);
    return *outcome_;
  }

  void open(std::function<void()> wake) override {
    bool ready = false;
    {
      std::lock_guard lock(mu_);
      wake_ = wake;
      ready = !held_.empty() || outcome_;
    }
    if (ready) wake();
  }

  bool pull(http::StreamPieces& out, bool) override {
    std::lock_guard lock(mu_);
    if (!held_.empty()) out.append(held_);
    held_.clear();
    return !outcome_;
  }

  void close() override {
    {
      std::lock_guard lock(mu_);
      closed_ = true;
    }
    cancel_();
  }

 private:
  std::function<void()> cancel_;
  std::mutex mu_;
  std::condition_variable changed_;
  std::optional<http::ClientResponse> head_;
  std::optional<Result<http::ClientResponse>> outcome_;
  std::string held_;  // body bytes not yet passed on
  bool closed_ = false;
  std::function<void()> wake_;
};

Gateway::Gateway(std::string user) : user_(std::move(user)), client_(0s) {}

Gateway::~Gateway() = default;

void Gateway::forward(http::Request& req, http::Response& res, const std::string& url,
                      const std::string& away) {
  bool truncated = false;
  auto body = req.readBody(kMaxRequestBody, &truncated);
  if (!body) return answerError(res, http::Status::bad_request, "请求未能完整读取");
  if (truncated) return answerError(res, http::Status::payload_too_large, "请求内容过大");

  http::ClientRequest out{.method = std::string(req.method()), .url = url};
  for (auto name : kRequestFields)
    if (auto value = req.header(name); !value.empty()) out.headers.emplace_back(name, value);
  out.headers.emplace_back("X-QV-User-ID", user_);
  if (!body->empty() || req.method() == "POST" || req.method() == "PATCH")
    out.body = std::move(*body);
  out.stallTimeout = std::chrono::duration_cast<std::chrono::seconds>(kStall);

  const std::string id = std::to_string(nextCall_++);
  auto call = std::make_shared<Call>([this, id] { calls_.cancel(id); });
  out.onHeaders = [call](const http::ClientResponse& head) { call->headerArrived(head); };
  out.sink = [call](std::string_view data) { return call->pieceArrived(data); };
  auto started = calls_.start(id, [this, call, out = std::move(out)](const Context& ctx) {
    call->ended(client_.send(ctx, out));
  });
  if (!started) return answerError(res, http::Status::service_unavailable, "网关繁忙，请稍后再试");
  // A page that leaves before the answer has come ends the call.
  auto leave = req.context().onDone([this, id] { calls_.cancel(id); });

  auto passOn = [&res](const http::ClientResponse& head) {
    res.result(static_cast<unsigned>(head.status));
    for (auto name : kAnswerFields)
      if (auto value = field(head, name); !value.empty()) res.set(name, value);
  };
  auto head = call->awaitHeader();
  if (head && head->is2xx() && field(*head, "Content-Type").starts_with("text/event-stream")) {
    passOn(*head);
    res.stream = call;
    return;
  }
  auto whole = call->awaitEnd();
  if (!whole) return answerError(res, http::Status::bad_gateway, away);
  passOn(*whole);
  res.body() = std::move(whole->body);
}

}  // namespace dsx::sim
