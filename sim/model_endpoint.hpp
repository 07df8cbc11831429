// ModelEndpoints: the OpenAI-compatible endpoint of every pod whose model service runs.
//
// For such a pod the simulator listens on http://<pod IP>:8005 and serves GET /v1/models and a
// minimal POST /v1/chat/completions (whole or streamed as server-sent events) that always
// answers the same short text, so a real client can be pointed at a finished deployment.
// A streamed chat that asks for it (stream_options.include_usage) ends with a usage chunk.
// sync() opens and closes listeners to match the running services, and says which addresses
// could not listen (another program, or another simulator, holds the address), so that the
// simulator can fail those pods' services. Every request that reaches an endpoint is recorded
// (the newest kMaxModelRequests), so a test can tell what a client sent.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "http/message.hpp"
#include "http/server.hpp"
#include "sim/request_log.hpp"

namespace dsx::sim {

inline constexpr size_t kMaxModelRequests = kMaxLoggedRequests;

// One request a model endpoint received. The body fields are those of a chat request; they stay
// empty when the body was not one.
struct ModelRequest {
  std::string Endpoint;  // the pod address it reached, "IP:8005"
  std::string Method;
  std::string Path;
  std::string Authorization;  // the header as sent, empty without one
  std::string Model;
  std::optional<int64_t> MaxTokens;
  std::optional<bool> Stream;
  std::string ReasoningEffort;

  static constexpr auto jsonFields() {
    using T = ModelRequest;
    return std::make_tuple(
        json::field("endpoint", &T::Endpoint), json::field("method", &T::Method),
        json::field("path", &T::Path), json::field("authorization", &T::Authorization),
        json::field("model", &T::Model), json::field("max_tokens", &T::MaxTokens),
        json::field("stream", &T::Stream), json::field("reasoning_effort", &T::ReasoningEffort));
  }
};

// Serves one model endpoint's request; fills seen with what the request carried.
void serveModelEndpoint(http::Request& req, http::Response& res, ModelRequest& seen);

class ModelEndpoints {
 public:
  ModelEndpoints() = default;
  ~ModelEndpoints() { sync({}); }

  // Listens on exactly the given addresses (port 8005): closes the others, and tries to open
  // each given one that is not open. Answers the addresses that failed to listen in this call,
  // with the reason.
  std::map<std::string, std::string> sync(const std::vector<std::string>& ips);
  // Addresses where listening failed, with the reason, until they listen.
  std::map<std::string, std::string> errors() const;
  // The requests the endpoints received, oldest first.
  std::vector<ModelRequest> requests() const;

 private:
  struct Endpoint {
    std::unique_ptr<http::Server> server;
    std::thread thread;
  };
  void serve(const std::string& endpoint, http::Request& req, http::Response& res);

  std::mutex syncMu_;      // one sync at a time
  mutable std::mutex mu_;  // guards errors_ and requests_
  std::map<std::string, Endpoint> open_;
  std::map<std::string, std::string> errors_;
  std::deque<ModelRequest> requests_;
};

}  // namespace dsx::sim
