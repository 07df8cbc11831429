// Test support: a real HTTP server on loopback and a real HTTP client (libcurl) to talk to it.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "http/server.hpp"

namespace dsx::testing {

struct HttpResult {
  long status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool hasHeader(const std::string& name) const { return headers.contains(name); }
};

// One request over a new connection; fails the test on transport errors.
HttpResult httpRequest(const std::string& method, const std::string& url,
                       const std::string& body = "", const std::vector<std::string>& headers = {});

// Serves handler on 127.0.0.1 at a free port until destroyed.
class TestServer {
 public:
  explicit TestServer(http::Handler handler);
  ~TestServer();
  std::string url(const std::string& path = "") const;
  uint16_t port() const { return server_->port(); }

 private:
  std::unique_ptr<http::Server> server_;
  std::thread thread_;
};

// A fresh empty directory below the system's temporary directory, removed on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// Sets an environment variable for the life of the object, then restores it.
class ScopedEnv {
 public:
  ScopedEnv(const char* name, const char* value);  // value nullptr unsets
  ~ScopedEnv();

 private:
  std::string name_;
  std::optional<std::string> old_;
};

}  // namespace dsx::testing
