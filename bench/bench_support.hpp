// What the benchmark programs share.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

#include "dsx/catalog/model_artifacts.hpp"
#include "dsx/timings.hpp"
#include "sim/scenario.hpp"

extern char** environ;

namespace dsx::bench {

// The service executable next to the benchmarks' folder.
inline std::string serviceBinary() {
  return (std::filesystem::read_symlink("/proc/self/exe").parent_path().parent_path() /
          "vela38-dsx")
      .string();
}

// The service as a child process on port with its records in data and the network drive mounted
// at drive; ended with SIGTERM on destruction.
struct ServiceProcess {
  pid_t pid = -1;
  int port = 0;
  ServiceProcess(const std::string& backend, const std::string& data, const std::string& drive,
                 int port_)
      : port(port_) {
    std::vector<std::string> args = {
        serviceBinary(), "-port", std::to_string(port), "-data-dir", data, "-backend-url", backend};
    std::vector<char*> argv;
    for (auto& a : args)
      argv.push_back(a.data());
    argv.push_back(nullptr);
    std::string mount = "VELA_NETWORK_DRIVE_MOUNT=" + drive;
    std::vector<char*> env;
    for (char** e = environ; *e; ++e)
      env.push_back(*e);
    env.push_back(mount.data());
    env.push_back(nullptr);
    posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), env.data());
  }
  ~ServiceProcess() { end(SIGTERM); }
  // Ends the process with sig and waits for it.
  void end(int sig) {
    if (pid <= 0) return;
    ::kill(pid, sig);
    ::waitpid(pid, nullptr, 0);
    pid = -1;
  }
  std::string url(const std::string& path) const {
    return "http://127.0.0.1:" + std::to_string(port) + path;
  }
};

// The rank (from 1) of the p-th percentile (p from 0 to 1) among n sorted values, by the
// nearest-rank rule: the smallest value that at least a share p of them do not exceed. With fewer
// than 100 values p99 is the largest; p 0 is the smallest.
inline size_t percentileRank(double p, size_t n) {
  // Less a hair, so that a product such as 0.99 × 200 that lands just above its whole number in
  // floating point is not taken for the next rank.
  const auto rank = size_t(std::max(0.0, std::ceil(p * double(n) - 1e-9)));
  return std::clamp<size_t>(rank, 1, n);
}

// The p-th percentile of values (percentileRank); 0 when there are none. Every benchmark's p50
// and p99 are this.
inline double percentile(std::vector<double> values, double p) {
  if (values.empty()) return 0;
  std::ranges::sort(values);
  return values[percentileRank(p, values.size()) - 1];
}

// An empty folder of this name below the system's temporary folder (emptied if it was there).
inline std::string tempDir(const std::string& name) {
  auto dir = std::filesystem::temp_directory_path() / name;
  std::filesystem::remove_all(dir);
  std::filesystem::create_directories(dir);
  return dir.string();
}

// A TCP connection to 127.0.0.1:port, or -1. receiveBuffer > 0 sets that receive buffer before
// connecting, so that the window the client offers stays small.
inline int connectLoopback(uint16_t port, int receiveBuffer = 0) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return -1;
  if (receiveBuffer > 0)
    ::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(port);
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// The service's timings with the start-up waits shortened (as the end-to-end tests shorten them),
// so that a deployment or a restart on a fast simulator takes well under a second.
inline Timings quickStartTimings() {
  using namespace std::chrono_literals;
  Timings t;
  t.jobPoll = 20ms;
  t.healthProbe = 20ms;
  t.stageDwell = 10ms;
  t.memoryReleasePoll = 20ms;
  t.memoryReleaseWait = 5s;
  return t;
}

// count online Thor pods of user, serial numbers prefix-1, prefix-2, ..., each already holding the
// model files. Their loopback addresses (where the simulator opens each model endpoint) depend on
// the process id, away from the ranges the tests use, so that a test run at the same time does
// not take them.
inline sim::Scenario podsHoldingTheModel(const std::string& user, const std::string& prefix,
                                         int count) {
  auto files = modelArtifacts("modelscope");
  if (!files) throw std::runtime_error(files.error().text());
  const int pid = int(::getpid());
  const std::string net =
      "127." + std::to_string(200 + (pid >> 8) % 50) + "." + std::to_string(pid & 0xff) + ".";
  sim::ScenarioUser owner{.ID = user};
  for (int i = 1; i <= count; ++i) {
    sim::ScenarioPod pod;
    pod.SerialNumber = prefix + "-" + std::to_string(i);
    pod.Name = "pod " + pod.SerialNumber;
    pod.IP = net + std::to_string(i);
    for (const auto& [role, list] : files->Files) {
      for (const auto& f : list)
        pod.Store.Files[role + "/" + f.Name] = {f.Size, f.SHA256};
    }
    owner.Pods.push_back(pod);
  }
  sim::Scenario scenario;
  scenario.Users = {owner};
  return scenario;
}

// The first three parts of the loopback addresses podsHoldingTheModel gives its pods
// ("127.x.y."), for a benchmark that builds its users itself.
inline std::string podNetwork() {
  const int pid = int(::getpid());
  std::string net = "127.";
  net.append(std::to_string(200 + (pid >> 8) % 50)).append(".");
  net.append(std::to_string(pid & 0xff)).append(".");
  return net;
}

// An online Thor pod at ip whose store already holds the model files.
inline sim::ScenarioPod podHoldingTheModel(const std::string& serial, const std::string& ip) {
  auto files = modelArtifacts("modelscope");
  if (!files) throw std::runtime_error(files.error().text());
  sim::ScenarioPod pod;
  pod.SerialNumber = serial;
  pod.Name = "pod " + serial;
  pod.IP = ip;
  for (const auto& [role, list] : files->Files) {
    for (const auto& f : list)
      pod.Store.Files[role + "/" + f.Name] = {f.Size, f.SHA256};
  }
  return pod;
}

// Standard error (the service's log lines, one per deployment event) goes to a file while it
// lives.
class StderrToFile {
 public:
  explicit StderrToFile(const std::string& path) : saved_(::dup(STDERR_FILENO)) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd >= 0) {
      ::dup2(fd, STDERR_FILENO);
      ::close(fd);
    }
  }
  ~StderrToFile() {
    ::dup2(saved_, STDERR_FILENO);
    ::close(saved_);
  }
  StderrToFile(const StderrToFile&) = delete;
  StderrToFile& operator=(const StderrToFile&) = delete;

 private:
  int saved_;
};

}  // namespace dsx::bench
