// HostBridge: every call to the platform's host bridge goes through here.
//
// It builds the request (JSON body, content type, the caller's X-QV-User-ID), picks one of the
// three clients (they differ only in their total time-out), decodes answers leniently and turns
// failed answers into one short message that can be shown to the user. Every call is counted and
// timed under its operation's fixed name (host_calls.hpp).
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/json.hpp"
#include "dsx/timings.hpp"
#include "http/client.hpp"

namespace dsx {

struct HostCapabilities;

inline constexpr std::string_view kHostBasePath = "/model-host/v1";

// Escapes text as one URL path segment: everything outside the unreserved set, "/" included.
std::string escapePathSegment(std::string_view text);
// Escapes text as a query component; a blank becomes "+".
std::string escapeQueryComponent(std::string_view text);

// The host message of a failed answer: the first non-blank of detail, error, err in a JSON
// object body, else the trimmed body; normalised; "主程序返回 <status line>" when empty.
Error hostResponseError(std::string_view statusLine, std::string_view body);
// Drops the "external service start failed:" prefix (and what precedes the first ": " after
// it), and replaces internal service names with the display name.
std::string normalizeHostErrorMessage(std::string_view text);

class HostBridge {
 public:
  HostBridge(std::string backendURL, const Timings& timings);

  // The three clients: queries and job control; stopping processes; long transfers.
  http::Client& client() { return client_; }
  http::Client& stopClient() { return stopClient_; }
  http::Client& deploymentClient() { return deploymentClient_; }

  // backend URL + "/model-host/v1" + path.
  std::string hostPath(std::string_view path) const;

  // Sends one request as it is; the caller examines the status. client null means client().
  Result<http::ClientResponse> newRequestWithClient(const Context& ctx, http::Client* client,
                                                    std::string method, std::string url,
                                                    http::BodySource body,
                                                    std::string_view contentType,
                                                    std::string_view userID);

  // POSTs a multipart form to url, its file parts streamed (the client sets the multipart
  // content type); the caller examines the status. onTick, when set, is called about once a
  // second while the form is sent (http::ClientRequest::onTick); a call that moves no byte for
  // stall (when not 0) fails as a time-out.
  Result<http::ClientResponse> postFormWithClient(const Context& ctx, http::Client* client,
                                                  std::string url, std::vector<http::FormPart> form,
                                                  std::string_view userID,
                                                  std::function<void()> onTick = {},
                                                  std::chrono::seconds stall = {});

  // Sends method to url with body encoded as compact JSON (or no body) and the JSON content type.
  Result<http::ClientResponse> doJSONWithClient(const Context& ctx, http::Client* client,
                                                std::string method, std::string url,
                                                const std::optional<json::Value>& body,
                                                std::string_view userID);
  template <class T>
  Result<http::ClientResponse> doJSON(const Context& ctx, http::Client* client, std::string method,
                                      std::string url, const T& body, std::string_view userID) {
    return doJSONWithClient(ctx, client, std::move(method), std::move(url), json::toJSON(body),
                            userID);
  }

  // POSTs body to the host path; any 2xx succeeds and, given a target, decodes the answer into
  // it. Other statuses fail with the host message.
  Status postHostJSONWithClient(const Context& ctx, http::Client* client, std::string_view path,
                                const json::Value& body, std::string_view userID,
                                const std::function<Status(std::string_view)>& decodeAnswer = {});
  template <class Req, class Answer>
  Status postHostJSON(const Context& ctx, http::Client* client, std::string_view path,
                      const Req& body, std::string_view userID, Answer* answer) {
    return postHostJSONWithClient(ctx, client, path, json::toJSON(body), userID,
                                  [answer](std::string_view text) -> Status {
                                    return json::decodeFirst(text, *answer, json::Mode::Lenient);
                                  });
  }
  template <class Req>
  Status postHostJSON(const Context& ctx, http::Client* client, std::string_view path,
                      const Req& body, std::string_view userID) {
    return postHostJSONWithClient(ctx, client, path, json::toJSON(body), userID);
  }

  // The host offers the Aria2 artifact downloader ("aria2" and "artifactDownload").
  Status requireAria2Downloader(const Context& ctx, std::string_view userID);
  // The host can restore a pre-warmed cache ("cacheRestore").
  Status requireRuntimeCacheRestore(const Context& ctx, std::string_view userID);

 private:
  // Sends req on client (null: client()), counting and timing the call.
  Result<http::ClientResponse> send(const Context& ctx, http::Client* client,
                                    const http::ClientRequest& req);
  Result<HostCapabilities> fetchCapabilities(const Context& ctx, std::string_view userID);

  std::string backendURL_;
  http::Client client_;
  http::Client stopClient_;
  http::Client deploymentClient_;
};

}  // namespace dsx
