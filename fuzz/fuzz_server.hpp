// The service as the handler targets drive it: one Server for the whole run, its records file
// an empty list in a fresh temporary directory (removed at exit), its host bridge on a loopback
// port that refuses at once. With no records, no handler reaches the host or writes the file.
#pragma once

#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>

#include "core/strings.hpp"
#include "dsx/metrics/service_metrics.hpp"
#include "dsx/server.hpp"
#include "memory_request.hpp"

namespace dsx::fuzz {

inline const HeaderList kUserHeaders = {{"X-QV-User-ID", "fuzz-user"},
                                        {"Content-Type", "application/json"}};

class FuzzServer {
 public:
  FuzzServer() {
    // The process's metrics, which every answer and the closing write count into, made first so
    // that they outlive the server at exit.
    (void)serviceMetrics();
    char dir[] = "/tmp/dsx-fuzz-XXXXXX";
    if (!::mkdtemp(dir)) std::abort();
    dir_ = dir;
    std::ofstream(dir_ + "/deployments.json") << "[]\n";
    auto s = NewServer("http://127.0.0.1:1", dir_);
    if (!s) {
      std::fprintf(stderr, "fuzz server: %s\n", s.error().text().c_str());
      std::abort();
    }
    server_ = std::move(*s);
  }
  ~FuzzServer() {
    server_->Close();
    server_.reset();
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Server& get() { return *server_; }

 private:
  std::string dir_;
  std::unique_ptr<Server> server_;
};

inline Server& fuzzServer() {
  static FuzzServer s;
  return s.get();
}

// The service's routes of one deployment, "/api/v1/deployments/{id}[/action]" and their
// aliases, on fuzzServer(): a request below the collection is served whole (headers, route
// table, endpoint); the collection's event stream and requirements, with targets of their own,
// and any other path are answered 404 here.
inline void deployment(http::Request& req, http::Response& res) {
  static const http::Handler handler = fuzzServer().Handler();
  const std::string& path = req.path();
  const bool below =
      path.starts_with("/api/v1/deployments/") || path.starts_with("/api/deployments/");
  const bool collectionRoute =
      isOneOf(path, {"/api/v1/deployments/events", "/api/deployments/events",
                     "/api/v1/deployments/requirements", "/api/deployments/requirements"});
  if (!below || collectionRoute) return res.result(http::Status::not_found);
  handler(req, res);
}

// Hands body, arriving in pieces of at most piece bytes, to the deployment handler as
// method target. The body is checked before the record is looked up, so with no records it is
// answered 400 (refused) or 404 (accepted, no such deployment); anything else aborts.
inline void expectRefusedOrNotFound(std::string_view method, std::string_view target,
                                    std::string body, size_t piece = 16384) {
  MemoryRequest m(method, target, std::move(body), kUserHeaders, piece);
  http::Response res;
  deployment(m.request(), res);
  const int status = res.result_int();
  if (status != 400 && status != 404) std::abort();
}

}  // namespace dsx::fuzz
