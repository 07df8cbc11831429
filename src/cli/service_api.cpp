/*
 * Both call and stream build a request from the base address, add the user's header and turn the
 * result into an Answer. Only a request without an answer becomes an error; a refusal by status is
 * left to the caller to judge. They use separate clients because their time limits differ: one for
 * the whole call, the other only for silence.
 */
#include "cli/service_api.hpp"

#include <chrono>

namespace dsx::cli {

namespace {

Answer answerOf(http::ClientResponse r) {
  Answer a;
  a.status = r.status;
  a.text = std::move(r.body);
  // Text that does not parse leaves body null and remains readable in text.
  if (auto parsed = json::parse(a.text)) a.body = std::move(*parsed);
  return a;
}

// A call that got no answer, in plain words; the address and curl's words stay in the cause.
Error unanswered(const Context& ctx, Error cause) {
  // When the context has ended, its cause goes back unwrapped, so an interruption is not reported
  // as an unreachable service.
  if (ctx.done()) return cause;
  return Error::withCause(cause.isDeadlineExceeded() ? "服务长时间没有响应" : "无法连接服务",
                          std::move(cause));
}

}  // namespace

std::string errorText(const Answer& answer) {
  // The body may be null or any JSON type, so its shape is checked before the text is taken.
  if (answer.body.is_object() && answer.body.contains("error") &&
      answer.body["error"].is_string() && !answer.body["error"].get<std::string>().empty()) {
    return answer.body["error"].get<std::string>();
  }
  // What came instead of the service's words (a proxy's page, say) is not for the user.
  return "服务返回了错误（HTTP " + std::to_string(answer.status) + "）";
}

ServiceAPI::ServiceAPI(std::string baseURL, std::string userID, Timings timings)
    : baseURL_(std::move(baseURL)),
      userID_(std::move(userID)),
      timings_(timings),
      calls_(timings.clientCall),
      streams_(std::chrono::steady_clock::duration::zero()) {
  // Paths start with "/", so all trailing slashes go and the joined address has just one there.
  while (!baseURL_.empty() && baseURL_.back() == '/')
    baseURL_.pop_back();
}

Result<Answer> ServiceAPI::call(const Context& ctx, const std::string& method,
                                const std::string& path, const std::optional<json::Value>& body) {
  http::ClientRequest req;
  req.method = method;
  req.url = baseURL_ + path;
  if (!userID_.empty()) req.headers.emplace_back("X-QV-User-ID", userID_);
  if (body) {
    req.headers.emplace_back("Content-Type", "application/json");
    req.body = json::encode(*body);
  }
  auto r = calls_.send(ctx, req);
  if (!r) return fail(unanswered(ctx, std::move(r.error())));
  return answerOf(std::move(*r));
}

Result<Answer> ServiceAPI::stream(const Context& ctx, const std::string& lastID,
                                  const std::function<bool(std::string_view)>& sink) {
  http::ClientRequest req;
  req.url = baseURL_ + "/api/v1/deployments/events";
  if (!userID_.empty()) req.headers.emplace_back("X-QV-User-ID", userID_);
  req.headers.emplace_back("Accept", "text/event-stream");
  if (!lastID.empty()) req.headers.emplace_back("Last-Event-ID", lastID);
  req.sink = sink;
  // The cast drops fractions: a limit of 1500 ms would become 1 second.
  req.stallTimeout = std::chrono::duration_cast<std::chrono::seconds>(timings_.clientStreamStall);
  auto r = streams_.send(ctx, req);
  if (!r) return fail(unanswered(ctx, std::move(r.error())));
  return answerOf(std::move(*r));
}

}  // namespace dsx::cli
