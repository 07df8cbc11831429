// The built executable as a process: serving, shutting down on a signal, start-up failures.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

#include <functional>
#include <optional>

#include "core/json.hpp"
#include "dsx/catalog/model_artifacts.hpp"
#include "dsx/records/records_file.hpp"
#include "e2e/e2e_support.hpp"
#include "sim/simulator.hpp"
#include "support/test_support.hpp"

namespace dsx {
namespace {

using namespace std::chrono_literals;
using testing::ChildProcess;
using testing::TempDir;

// Opens a keep-alive connection, makes one request on it and leaves it open and idle.
int idleKeepAliveConnection(uint16_t port) {
  int fd = testing::connectLoopback(port);
  // The empty line ends the headers, so the request is complete. HTTP/1.1 keeps a connection open
  // unless one side asks for close, and this request does not.
  std::string req = "GET /api/v1/health HTTP/1.1\r\nHost: x\r\n\r\n";
  EXPECT_EQ(::write(fd, req.data(), req.size()), static_cast<ssize_t>(req.size()));
  char buf[1024];
  // One read is enough, because only the start of the status line is checked; whatever else the
  // answer holds does not matter here.
  ssize_t n = ::read(fd, buf, sizeof buf);
  EXPECT_GT(n, 0);
  EXPECT_TRUE(std::string_view(buf, n).starts_with("HTTP/1.1 200"));
  // The caller owns the descriptor and closes it once the process has exited.
  return fd;
}

// Both rounds use the same port and data directory, so the second start also shows that the first
// exit left the port free to bind and the directory usable.
TEST(Process, SigtermWithIdleKeepAliveExitsZeroPromptly) {
  TempDir data;
  uint16_t port = testing::freePort();
  for (int sig : {SIGTERM, SIGINT}) {
    ChildProcess proc({DSX_BINARY, "-port", std::to_string(port), "-data-dir", data.path()},
                      {"ATRIUM_BACKEND_URL=http://127.0.0.1:1"});
    ASSERT_TRUE(testing::waitForPort(port, 10s)) << proc.stderrText();
    int fd = idleKeepAliveConnection(port);

    // The clock starts before the signal and is read before the client end is closed, so the
    // connection stays open for the whole measured time and cannot help the process to finish.
    auto start = std::chrono::steady_clock::now();
    proc.signal(sig);
    // Waiting longer than the 5 s allowed below tells a slow exit from none: after 8 s the status
    // check passes and the time check fails.
    auto status = proc.waitExit(20s);
    auto took = std::chrono::steady_clock::now() - start;
    ::close(fd);
    ASSERT_TRUE(status.has_value()) << "did not exit";
    EXPECT_EQ(*status, 0);
    EXPECT_LT(took, 5s) << "an idle keep-alive connection must not hold up the exit";
    EXPECT_NE(proc.stderrText().find("Vela DSX listening on :" + std::to_string(port)),
              std::string::npos)
        << proc.stderrText();
  }
}

// Puts every compiled-in model file of the provider into the pod's store.
void holdModel(sim::ScenarioPod& pod) {
  // A failed assertion returns from this helper only. The test is marked as failed, but the phase
  // that called it goes on.
  auto files = modelArtifacts("modelscope");
  ASSERT_TRUE(files) << files.error().text();
  // Keys join role and file name with a slash, so a file "a.safetensors" of role "target" is held
  // as "target/a.safetensors". Size and SHA256 come from the compiled-in list, so the held entry
  // agrees with what that list expects.
  for (const auto& [role, list] : files->Files) {
    for (const auto& f : list)
      pod.Store.Files[role + "/" + f.Name] = {f.Size, f.SHA256};
  }
}

// SIGTERM while a deployment (or a restart) is in each of its long waits: exit status 0 and a
// records file that parses and still holds the record.
TEST(Process, SigtermDuringEveryLongStepExitsZeroWithAValidRecordsFile) {
  // One row of the table. The world function edits the scenario before the simulator starts, while
  // the hold rule is added to the running simulator.
  struct Phase {
    std::string name;
    std::function<void(sim::Scenario&)> world;
    bool restart;                        // a stopped record is started again instead of created
    std::string waitFor;                 // the host call that shows the step is under way
    std::optional<sim::FaultRule> hold;  // keeps that call from ending
  };
  // Each row makes one step last far longer than the test: a download at 1 byte per second, an
  // upload that hangs, a service that stays in its starting phase, or a health call that answers
  // 503. Rows for later steps put the model into the store first, so that the time is not spent on
  // fetching it.
  const std::vector<Phase> phases = {
      {"download", [](sim::Scenario& w) { w.Timings.DownloadBytesPerSecond = 1; }, false,
       "/artifacts/prepare", std::nullopt},
      {"upload", [](sim::Scenario&) {}, false, "/artifacts/upload",
       sim::FaultRule{
           .Method = "POST", .Path = "/model-host/v1/devices/*/artifacts/upload", .Hang = true}},
      {"service deploy",
       [](sim::Scenario& w) {
         holdModel(w.Users[0].Pods[1]);
         w.Timings.StartingSeconds = sim::kMaxScenarioSeconds;  // longer than any wait here
       },
       false, "/services/deploy", std::nullopt},
      {"health wait", [](sim::Scenario& w) { holdModel(w.Users[0].Pods[1]); }, false,
       "/services/health",
       sim::FaultRule{
           .Method = "POST", .Path = "/model-host/v1/devices/*/services/health", .Status = 503}},
      {"restart",
       [](sim::Scenario& w) {
         holdModel(w.Users[0].Pods[1]);
         w.Timings.StartingSeconds = sim::kMaxScenarioSeconds;  // longer than any wait here
       },
       true, "/services/deploy", std::nullopt},
  };
  for (const auto& phase : phases) {
    SCOPED_TRACE(phase.name);
    // Fresh directories for each phase keep earlier records out, which the check for exactly one
    // record at the end relies on.
    TempDir data, drive;
    sim::Scenario world = sim::defaultScenario();
    phase.world(world);
    auto simulator = sim::Simulator::start(
        world, {.drive = drive.path(), .speed = 50, .podNetwork = testing::processPodNetwork()});
    ASSERT_TRUE(simulator) << simulator.error().text();
    // The rule has to be in place before the deployment is requested, or the call could end before
    // it is held.
    if (phase.hold) (*simulator)->faults().add(*phase.hold);
    // The record is written before the process starts, so it is there at start-up. Its ID has to
    // match the "/stopped-1/start" path, and its UserID the user header sent with the request.
    if (phase.restart) {
      DeploymentRecord stopped = newDeploymentRecord(kDefaultAPIKey);
      stopped.ID = "stopped-1";
      stopped.UserID = "demo";
      stopped.SerialNumber = "THOR-SIM-0002";
      stopped.Mode = "custom";
      stopped.Concurrency = stopped.MaxNumSeqs = 8;
      stopped.ContextLength = 65536;
      stopped.Status = std::string(kStatusStopped);
      stopped.Stage = std::string(kStageStopped);
      stopped.StartedAt = stopped.FinishedAt = Time::now();
      testing::writeFile(data.path() + "/deployments.json", encodeRecordsFile({&stopped}));
    }
    uint16_t port = testing::freePort();
    // The drive directory given to the simulator is also passed to the process through its
    // environment, so both work on the same files.
    ChildProcess proc({DSX_BINARY, "-port", std::to_string(port), "-data-dir", data.path(),
                       "-backend-url", (*simulator)->url()},
                      {"VELA_NETWORK_DRIVE_MOUNT=" + drive.path()});
    ASSERT_TRUE(testing::waitForPort(port, 10s)) << proc.stderrText();
    std::string base = "http://127.0.0.1:" + std::to_string(port) + "/api/v1/deployments";
    auto begun =
        phase.restart
            ? testing::httpRequest("POST", base + "/stopped-1/start", "", {"X-QV-User-ID: demo"})
            : testing::httpRequest("POST", base, R"({"serialNumber":"THOR-SIM-0002"})",
                                   {"X-QV-User-ID: demo"});
    // Status 202 means accepted, not done. The work goes on after the answer, so the step has to
    // be awaited separately.
    ASSERT_EQ(begun.status, 202) << begun.body;

    bool underWay = false;
    // Polls the simulator's request log until a path ends with the awaited suffix, for at most 60
    // s. Only the suffix is compared because the device part in the middle varies.
    for (auto until = SteadyClock::now() + 60s; !underWay && SteadyClock::now() < until;
         std::this_thread::sleep_for(10ms)) {
      for (const auto& r : (*simulator)->requests().entries())
        underWay = underWay || r.Path.ends_with(phase.waitFor);
    }
    ASSERT_TRUE(underWay) << "never reached " << phase.waitFor;

    const auto signalled = SteadyClock::now();
    proc.signal(SIGTERM);
    auto status = proc.waitExit(20s);
    ASSERT_TRUE(status.has_value()) << "did not exit: " << proc.stderrText();
    // The figure a user waits for; measured here, bounded only by the 20 s above.
    RecordProperty(phase.name + " exit ms",
                   static_cast<int>((SteadyClock::now() - signalled) / 1ms));
    EXPECT_EQ(*status, 0) << proc.stderrText();
    // The file is read only after the process has exited, so this is its final state and not one
    // caught in the middle of a write.
    auto file = decodeRecordsFile(testing::readFile(data.path() + "/deployments.json"));
    ASSERT_TRUE(file) << "the records file parses";
    // One record is right for both kinds of phase: a creation adds one to an empty directory, and
    // a restart reuses the stopped one.
    ASSERT_EQ(file->size(), 1u);
    EXPECT_EQ((*file)[0].SerialNumber, "THOR-SIM-0002");
    (*simulator)->faults().clear();
  }
}

TEST(Process, StartupFailuresAndExitStatuses) {
  TempDir data;
  // A port that is taken: logged with a date-and-time prefix, exit status 1.
  int blocker = ::socket(AF_INET6, SOCK_STREAM, 0);
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  // The port in the address is still zero, so the kernel picks a free one; getsockname then writes
  // the chosen port back into the same structure.
  ASSERT_EQ(::bind(blocker, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(blocker, 1), 0);
  socklen_t len = sizeof addr;
  ::getsockname(blocker, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string taken = std::to_string(ntohs(addr.sin6_port));
  {
    ChildProcess proc({DSX_BINARY, "-port=" + taken, "-data-dir", data.path()});
    EXPECT_EQ(proc.waitExit(10s), 1);
    std::string err = proc.stderrText();
    EXPECT_NE(err.find("already in use"), std::string::npos) << err;
    // In a prefix such as "2025/03/01 08:15:30" the slashes are at index 4 and 7 and the first
    // colon at 13. The size is tested first, so the indexing stays within the text.
    EXPECT_TRUE(err.size() > 20 && err[4] == '/' && err[7] == '/' && err[13] == ':') << err;
  }
  ::close(blocker);

  struct Case {
    std::vector<std::string> args;
    int status;
    const char* text;
  };
  // Status 2 stands for a command line that cannot be parsed, 0 for a request for help, and 1 for
  // a failure after parsing. The help text is expected on stderr too, since that is the stream
  // searched below.
  const Case cases[] = {
      {{"-port", "notanumber"}, 2, "invalid value"},
      {{"-unknown"}, 2, "flag provided but not defined"},
      {{"-h"}, 0, "-data-dir"},
      {{"-port", "0", "-data-dir", "/proc/forbidden/data"}, 1, "create DSX data directory: "},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{DSX_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    ChildProcess proc(argv);
    EXPECT_EQ(proc.waitExit(10s), c.status) << c.args[0];
    EXPECT_NE(proc.stderrText().find(c.text), std::string::npos) << proc.stderrText();
  }
}

}  // namespace
}  // namespace dsx
