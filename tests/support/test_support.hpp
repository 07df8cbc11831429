// Test support: a real HTTP server on loopback and a real HTTP client (libcurl) to talk to it.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <chrono>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "dsx/timings.hpp"
#include "http/server.hpp"
#include "support/test_server.hpp"

namespace dsx::testing {

inline constexpr int64_t GiB = int64_t{1} << 30;

struct HttpResult {
  long status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
  bool hasHeader(const std::string& name) const { return headers.contains(name); }
};

// One request over a new connection; fails the test on transport errors.
HttpResult httpRequest(const std::string& method, const std::string& url,
                       const std::string& body = "", const std::vector<std::string>& headers = {});

// A loopback address of this process's own, 127.A.B.n with A and B from the process id (n in
// 1..254): simulated model endpoints bind IP:8005, and test cases run in parallel processes.
inline std::string processLoopback(int n) {
  static const int pid = int(::getpid());
  return "127." + std::to_string(1 + (pid >> 8) % 120) + "." + std::to_string(pid & 0xff) + "." +
         std::to_string(n);
}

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

namespace dsx::testing {

// A child process with its standard error captured in a file.
class ChildProcess {
 public:
  // env entries "NAME=value" are added to (and override) this process's environment.
  ChildProcess(const std::vector<std::string>& argv, const std::vector<std::string>& env = {});
  ~ChildProcess();  // kills the child if it still runs

  void signal(int sig);
  // Waits up to timeout for the exit; the exit status, or nullopt on time-out (or a signal death).
  std::optional<int> waitExit(std::chrono::milliseconds timeout);
  std::string stderrText() const;
  pid_t pid() const { return pid_; }

 private:
  pid_t pid_ = -1;
  bool reaped_ = false;
  TempDir dir_;
};

// What a shell command prints on its standard output; exitStatus, when given, gets its exit code
// (-1 when it did not exit).
std::string commandOutput(const std::string& command, int* exitStatus = nullptr);

// The whole content of a file (empty when it cannot be read), and writing one.
std::string readFile(const std::string& path);
void writeFile(const std::string& path, std::string_view data);

// A connected TCP socket to 127.0.0.1:port (a failed connect fails the test).
int connectLoopback(uint16_t port);

// A TCP port on 127.0.0.1 that was free a moment ago.
uint16_t freePort();
// Polls until a TCP connection to 127.0.0.1:port succeeds or timeout passes.
bool waitForPort(uint16_t port, std::chrono::milliseconds timeout);

}  // namespace dsx::testing
