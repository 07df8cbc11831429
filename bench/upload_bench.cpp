// Uploading one model file of 4 GiB (a hole on the simulator's drive, so the disk is not what is
// measured) to the simulator: uploadModelArtifact against curl -F posting the same file as the
// same form to the same endpoint, in the same run, and how much the upload adds to this
// process's resident memory at its peak (the simulator runs in this process too). The upload
// reports its progress as a deployment's does: each report turned into the transfer's snapshot
// with its speed and time left.
//
// The simulator must not be what is measured, so curl -F also posts the file to a sink of the
// benchmark's own, a server whose handler reads the body in large pieces and drops it: the
// simulator, which parses the form and counts the file's bytes, should take the upload about as
// fast as that sink.
//
// Counters: dsx_MiBps and curl_MiBps (throughput into the simulator), ratio (dsx over curl; the
// target is at least 0.9), rss_growth_MiB (peak resident memory during the upload over the
// memory before it; the target is below 32), sink_MiBps (curl into the plain sink) and
// sim_vs_sink (curl into the simulator over curl into the sink; the target is about 1: the
// simulator keeps up with what curl can send).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_support.hpp"
#include "dsx/artifacts/artifact_deps.hpp"
#include "dsx/artifacts/artifact_driver.hpp"
#include "dsx/artifacts/artifact_preparation.hpp"
#include "dsx/artifacts/job_canceller.hpp"
#include "dsx/artifacts/model_upload.hpp"
#include "dsx/artifacts/transfer_rate.hpp"
#include "http/server.hpp"
#include "sim/drive.hpp"
#include "sim/simulator.hpp"

extern char** environ;

namespace {

using namespace dsx;
using Clock = std::chrono::steady_clock;

constexpr int64_t kFileSize = int64_t{4} << 30;
constexpr double kMiB = 1 << 20;

using dsx::bench::tempDir;

// A line of /proc/self/status ("VmRSS", "VmHWM") in bytes.
int64_t statusBytes(const std::string& key) {
  std::ifstream in("/proc/self/status");
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with(key + ":")) return std::stoll(line.substr(key.size() + 1)) * 1024;
  }
  return -1;
}

// Makes VmHWM start again from the resident memory of now.
bool resetPeakMemory() {
  std::ofstream out("/proc/self/clear_refs");
  out << "5";
  return static_cast<bool>(out.flush());
}

// Reads the whole file once, so that both uploads find it in the page cache (the holes of a
// sparse file are cached as zero pages on first read).
void warm(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> buf(1 << 20);
  while (in.read(buf.data(), std::streamsize(buf.size())) || in.gcount() > 0) {
  }
}

// Runs curl with argv; true when it exits 0.
bool runCurl(const std::vector<std::string>& args) {
  std::vector<char*> argv;
  for (const auto& a : args)
    argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "curl", nullptr, nullptr, argv.data(), environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// A server on a free loopback port that reads every request's body in large pieces, drops it
// and answers 200: an upload's sink at memory speed.
class DiscardSink {
 public:
  DiscardSink()
      : server_(
            [](http::Request& req, http::Response& res) {
              std::vector<char> buf(1 << 20);
              while (true) {
                auto n = req.readSome(buf.data(), buf.size());
                if (!n || *n == 0) break;
              }
              res.body() = "{\"reused\":false}";
            },
            nullptr, transportLimits(Timings{})) {}
  ~DiscardSink() {
    server_.close();
    if (thread_.joinable()) thread_.join();
  }
  Status start() {
    if (auto st = server_.listen("127.0.0.1", 0); !st) return st;
    thread_ = std::thread([this] { (void)server_.serve(); });
    return {};
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(server_.port()); }

 private:
  http::Server server_;
  std::thread thread_;
};

void BM_UploadFourGiBAgainstCurl(benchmark::State& state) {
  sim::Scenario scenario;
  sim::ScenarioUser user{.ID = "bench"};
  user.Pods.push_back(sim::ScenarioPod{.SerialNumber = "B1", .Name = "bench", .IP = "127.0.8.1"});
  scenario.Users = {user};
  std::string drive = tempDir("dsx-bench-upload-drive");
  auto simulator = sim::Simulator::start(scenario, {.drive = drive, .speed = 1});
  if (!simulator) {
    state.SkipWithError(simulator.error().text().c_str());
    return;
  }
  std::string root = drive + "/" + std::string(kArtifactStoragePath);
  std::string path = root + "/target/big.bin";
  if (!sim::Drive::resize(path, kFileSize)) {
    state.SkipWithError("cannot place the file on the drive");
    return;
  }

  Timings timings;
  HostBridge host((*simulator)->url(), timings);
  JobCanceller canceller(timings);
  ArtifactDeps deps{.host = host,
                    .timings = timings,
                    .canceller = canceller,
                    .env = [drive](const char* name) -> std::optional<std::string> {
                      if (std::string_view(name) == "VELA_NETWORK_DRIVE_MOUNT") return drive;
                      return std::nullopt;
                    }};
  ArtifactFile file{.Name = "big.bin", .Size = kFileSize, .SHA256 = std::string(64, 'b')};
  DiscardSink sink;
  if (auto st = sink.start(); !st) {
    state.SkipWithError(st.error().text().c_str());
    return;
  }
  std::vector<std::string> curl = {
      "curl",
      "-sS",
      "--fail",
      "-o",
      "/dev/null",
      "-H",
      "X-QV-User-ID: bench",
      "-F",
      "namespace=" + artifactNamespace(),
      "-F",
      "role=target",
      "-F",
      "name=big.bin",
      "-F",
      "size=" + std::to_string(kFileSize),
      "-F",
      "sha256=" + file.SHA256,
      "-F",
      "file=@\"" + path + "\";filename=big.bin;type=application/octet-stream",
      host.hostPath("/devices/B1/artifacts/upload")};

  warm(path);
  static int run = 0;  // alternates which upload goes first, run by run
  bool curlFirst = run++ % 2 == 1;

  double dsxSeconds = 0, curlSeconds = 0, sinkSeconds = 0, growth = 0;
  for (auto _ : state) {
    // curl -F to url (the simulator's upload endpoint unless given another), timed into seconds.
    auto timeCurl = [&](double& seconds, const std::string& url = "") -> bool {
      std::vector<std::string> args = curl;
      if (!url.empty()) args.back() = url;
      auto t0 = Clock::now();
      bool done = runCurl(args);
      seconds = std::chrono::duration<double>(Clock::now() - t0).count();
      if (!done) state.SkipWithError("curl -F failed");
      return done;
    };
    if (curlFirst && !timeCurl(curlSeconds)) break;

    int64_t before = statusBytes("VmRSS");
    bool peakKnown = resetPeakMemory();
    auto t0 = Clock::now();
    TransferRate rate(timings.speedWindow);
    int64_t reports = 0;
    auto onRead = [&](int64_t read, int64_t total) {
      rate.add(SteadyClock::now(), read);
      TransferReport r{.done = read,
                       .total = total,
                       .position = 1,
                       .count = 1,
                       .file = file.Name,
                       .sent = read,
                       .toSend = total};
      reports += modelTransferProgress(r, rate.bytesPerSecond()).ETASeconds >= 0;
    };
    auto uploaded =
        uploadModelArtifact(deps, Context(), "B1", "bench", root, "target", file, onRead);
    dsxSeconds = std::chrono::duration<double>(Clock::now() - t0).count();
    if (!uploaded) {
      state.SkipWithError(uploaded.error().text().c_str());
      break;
    }
    growth = peakKnown ? double(statusBytes("VmHWM") - before) : -1;
    benchmark::DoNotOptimize(reports);

    if (!curlFirst && !timeCurl(curlSeconds)) break;
    if (!timeCurl(sinkSeconds, sink.url() + "/upload")) break;
    state.SetIterationTime(dsxSeconds);
  }
  state.counters["dsx_MiBps"] = double(kFileSize) / kMiB / dsxSeconds;
  state.counters["curl_MiBps"] = double(kFileSize) / kMiB / curlSeconds;
  state.counters["ratio"] = curlSeconds / dsxSeconds;
  state.counters["rss_growth_MiB"] = growth / kMiB;
  state.counters["sink_MiBps"] = double(kFileSize) / kMiB / sinkSeconds;
  state.counters["sim_vs_sink"] = sinkSeconds / curlSeconds;
  std::filesystem::remove_all(drive);
}
BENCHMARK(BM_UploadFourGiBAgainstCurl)->Unit(benchmark::kSecond)->Iterations(1)->UseManualTime();

}  // namespace
