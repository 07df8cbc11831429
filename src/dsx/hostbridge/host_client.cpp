/*
 * Carries requests to the host and turns what goes wrong into this service's errors. The request
 * builders differ in the body they send, but all end in send, which picks the client, records the
 * call for the metrics and rewords a missing answer. A refusal by status is not an error at that
 * level: postHostJSONWithClient and fetchCapabilities judge the status themselves, and callers of
 * the other builders must do so too. The two require methods build on fetchCapabilities.
 */
#include "dsx/hostbridge/host_client.hpp"

#include <boost/url/encode.hpp>
#include <boost/url/rfc/unreserved_chars.hpp>

#include "core/strings.hpp"
#include "dsx/hostbridge/host_calls.hpp"
#include "dsx/hostbridge/host_fault.hpp"
#include "dsx/hostbridge/wire.hpp"
#include "dsx/records/record.hpp"

namespace dsx {

std::string escapePathSegment(std::string_view text) {
  return boost::urls::encode(text, boost::urls::unreserved_chars);
}

// A space becomes "+", and a real "+" is escaped to keep the two apart: "a b+c" gives "a+b%2Bc".
std::string escapeQueryComponent(std::string_view text) {
  boost::urls::encoding_opts opts;
  opts.space_as_plus = true;
  return boost::urls::encode(text, boost::urls::unreserved_chars, opts);
}

// Removes the start-failure prefix in any letter case, then the text up to the first ": " after
// it. "External service start failed: svc1: bind: in use" leaves "bind: in use"; later colons
// survive. Without the prefix nothing is cut at a colon. What is left goes through
// publicServiceText.
std::string normalizeHostErrorMessage(std::string_view text) {
  static constexpr std::string_view kStartFailed = "external service start failed:";
  std::string_view message = trim(text);
  if (message.size() >= kStartFailed.size() &&
      equalFoldASCII(message.substr(0, kStartFailed.size()), kStartFailed)) {
    message = trim(message.substr(kStartFailed.size()));
    if (auto sep = message.find(": "); sep != std::string_view::npos) {
      message = trim(message.substr(sep + 2));
    }
  }
  return publicServiceText(message);
}

// Looks for the message in falling order of preference: the first of Detail, Error and Err that is
// not blank, then the whole trimmed body when it is no JSON object or has none of them, and the
// status line when no text remains. A blank Detail beside an Error "busy" gives "busy".
Error hostResponseError(std::string_view statusLine, std::string_view body) {
  std::string message = trimmed(body);
  if (!message.empty()) {
    HostErrorBody parsed;
    auto v = json::parse(body);
    if (v && v->is_object() && json::fromJSON(*v, parsed, json::Mode::Lenient)) {
      for (const std::string* candidate : {&parsed.Detail, &parsed.Error, &parsed.Err}) {
        if (!isBlank(*candidate)) {
          message = *candidate;
          break;
        }
      }
    }
  }
  message = normalizeHostErrorMessage(message);
  if (message.empty()) return Error("主程序返回 " + std::string(statusLine));
  return Error(message);
}

// The three clients are built alike apart from their time-outs, so the client a caller picks
// decides how long its call may take.
HostBridge::HostBridge(std::string backendURL, const Timings& timings)
    : backendURL_(std::move(backendURL)),
      client_(timings.queryTimeout),
      stopClient_(timings.stopTimeout),
      deploymentClient_(timings.transferTimeout) {}

// Nothing is inserted between the parts, so path has to bring its own leading "/", as in
// "/capabilities".
std::string HostBridge::hostPath(std::string_view path) const {
  std::string url;
  url.reserve(backendURL_.size() + kHostBasePath.size() + path.size());
  url.append(backendURL_).append(kHostBasePath).append(path);
  return url;
}

Result<http::ClientResponse> HostBridge::send(const Context& ctx, http::Client* client,
                                              const http::ClientRequest& req) {
  // The metrics name comes from the path below the base path. The prefix test runs first because
  // substr throws when the start lies past the end. For a URL elsewhere an empty path is passed,
  // so nothing of that URL reaches the metrics.
  std::string_view path = req.url;
  const bool ours =
      path.starts_with(backendURL_) && path.substr(backendURL_.size()).starts_with(kHostBasePath);
  const std::string_view call =
      ours ? hostCallName(req.method, path.substr(backendURL_.size() + kHostBasePath.size()))
           : hostCallName(req.method, "");
  const auto start = SteadyClock::now();
  // A null client means the query client.
  auto result = (client ? *client : client_).send(ctx, req);
  // Recorded before the error is reworded below, so the outcome is judged from the client's own
  // error. The time covers the sending alone.
  recordHostCall(call, result, SteadyClock::now() - start);
  // No answer, and not because the caller gave up: weather, said in plain words.
  if (!result && !ctx.done()) return fail(hostUnreachable(std::move(result.error())));
  // Any status counts as an answer here, 404 and 500 included. When ctx has ended, the client's
  // error is passed on unchanged, so a caller's cancellation is not reported as an unreachable
  // host.
  return result;
}

Result<http::ClientResponse> HostBridge::newRequestWithClient(
    const Context& ctx, http::Client* client, std::string method, std::string url,
    http::BodySource body, std::string_view contentType, std::string_view userID) {
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  req.source = std::move(body);
  if (!contentType.empty()) req.headers.emplace_back("Content-Type", std::string(contentType));
  // A blank user id sends no header at all rather than an empty one; the other builders do the
  // same.
  if (auto id = trim(userID); !id.empty())
    req.headers.emplace_back("X-QV-User-ID", std::string(id));
  return send(ctx, client, req);
}

Result<http::ClientResponse> HostBridge::postFormWithClient(
    const Context& ctx, http::Client* client, std::string url, std::vector<http::FormPart> form,
    std::string_view userID, std::function<void()> onTick, std::chrono::seconds stall) {
  http::ClientRequest req;
  req.method = "POST";
  req.url = std::move(url);
  req.form = std::move(form);
  req.onTick = std::move(onTick);
  req.stallTimeout = stall;
  if (auto id = trim(userID); !id.empty())
    req.headers.emplace_back("X-QV-User-ID", std::string(id));
  return send(ctx, client, req);
}

Result<http::ClientResponse> HostBridge::doJSONWithClient(const Context& ctx, http::Client* client,
                                                          std::string method, std::string url,
                                                          const std::optional<json::Value>& body,
                                                          std::string_view userID) {
  http::ClientRequest req;
  req.method = std::move(method);
  req.url = std::move(url);
  // Without a body, as in a GET, nothing is encoded, but the Content-Type header is still sent.
  if (body) req.body = json::encode(*body);
  req.headers.emplace_back("Content-Type", "application/json");
  if (auto id = trim(userID); !id.empty())
    req.headers.emplace_back("X-QV-User-ID", std::string(id));
  return send(ctx, client, req);
}

Status HostBridge::postHostJSONWithClient(
    const Context& ctx, http::Client* client, std::string_view path, const json::Value& body,
    std::string_view userID, const std::function<Status(std::string_view)>& decodeAnswer) {
  auto res = doJSONWithClient(ctx, client, "POST", hostPath(path), body, userID);
  if (!res) return fail(res.error());
  // Any 2xx is accepted, unlike fetchCapabilities, which wants exactly 200.
  if (!res->is2xx()) return fail(hostRefused(res->status, res->statusLine, res->body));
  // With no decodeAnswer the body is ignored, so an empty or non-JSON answer still counts as
  // success.
  if (decodeAnswer) {
    if (auto st = decodeAnswer(res->body); !st) return fail(hostAnswerUnreadable(st.error()));
  }
  return {};
}

Result<HostCapabilities> HostBridge::fetchCapabilities(const Context& ctx,
                                                       std::string_view userID) {
  auto res =
      doJSONWithClient(ctx, &client_, "GET", hostPath("/capabilities"), std::nullopt, userID);
  if (!res) return fail(res.error());
  if (res->status != 200) {
    return fail(hostRefused(res->status, res->statusLine, res->body, "host capabilities"));
  }
  HostCapabilities caps;
  if (auto st = json::decodeFirst(res->body, caps, json::Mode::Lenient); !st) {
    return fail(hostAnswerUnreadable(Error::wrap("decode host capabilities: ", st.error())));
  }
  return caps;
}

// Asks the host anew on each call; nothing is remembered. A failed question returns its own error,
// so a host that cannot be reached is not reported as one lacking the downloader.
Status HostBridge::requireAria2Downloader(const Context& ctx, std::string_view userID) {
  auto caps = fetchCapabilities(ctx, userID);
  if (!caps) return fail(caps.error());
  // Both must hold: the downloader's name and the capability itself. Either one alone is refused.
  if (caps->ArtifactDownloader != "aria2" || !caps->has("artifactDownload")) {
    return fail("host does not provide the required Aria2 artifact downloader");
  }
  return {};
}

Status HostBridge::requireRuntimeCacheRestore(const Context& ctx, std::string_view userID) {
  auto caps = fetchCapabilities(ctx, userID);
  if (!caps) return fail(caps.error());
  if (!caps->has("cacheRestore")) {
    return fail("host does not provide the required warm-cache restore capability");
  }
  return {};
}

}  // namespace dsx
