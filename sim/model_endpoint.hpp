// ModelEndpoints: the OpenAI-compatible endpoint of every pod whose model service runs.
//
// For such a pod the simulator listens on http://<pod IP>:8005 and serves GET /v1/models and a
// minimal POST /v1/chat/completions (whole or streamed as server-sent events) that always
// answers the same short text, so a real client can be pointed at a finished deployment.
// sync() opens and closes listeners to match the running services.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "http/message.hpp"
#include "http/server.hpp"

namespace dsx::sim {

// Serves one model endpoint's requests.
void serveModelEndpoint(http::Request& req, http::Response& res);

class ModelEndpoints {
 public:
  ModelEndpoints() = default;
  ~ModelEndpoints() { sync({}); }

  // Listens on exactly the given addresses (port 8005).
  void sync(const std::vector<std::string>& ips);
  // Addresses where listening failed, with the reason.
  std::map<std::string, std::string> errors() const;

 private:
  struct Endpoint {
    std::unique_ptr<http::Server> server;
    std::thread thread;
  };
  std::mutex syncMu_;      // one sync at a time
  mutable std::mutex mu_;  // guards errors_
  std::map<std::string, Endpoint> open_;
  std::map<std::string, std::string> errors_;
};

}  // namespace dsx::sim
