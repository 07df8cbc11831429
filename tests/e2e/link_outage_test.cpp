// A real link that goes silent. The host-bridge simulator runs as a process of its own in a
// network namespace that the test makes, behind a veth pair throttled so that the model's transfer
// takes a while; in the middle of the transfer nftables drops every packet between it and the
// service for 40 s (no reset: the connection just goes quiet), then lets them through again. The
// run ends "succeeded" and said the stall while it lasted.
//
// It needs root, ip, tc and nft (CI runs as root, with nftables installed by the project's
// script); elsewhere it is skipped.
#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "dsx/deployments/runs.hpp"
#include "e2e/e2e_support.hpp"
#include "http/client.hpp"

namespace dsx {
namespace {

using namespace std::chrono_literals;

constexpr auto kSilence = 40s;
constexpr int64_t kBigFile = 600ll << 20;  // at the link's 400 Mbit/s, about 13 s
constexpr const char* kUser = "demo";

int shell(const std::string& command) {
  int status = 0;
  testing::commandOutput(command + " 2>&1", &status);
  return status;
}

// Where ip is, for starting a process through it.
std::string ipPath() {
  std::string path = testing::commandOutput("command -v ip");
  while (!path.empty() && (path.back() == '\n' || path.back() == ' '))
    path.pop_back();
  return path;
}

bool haveTools() {
  return ::geteuid() == 0 && shell("command -v ip && command -v tc && command -v nft") == 0;
}

// A manifest of one large target file and one small draft file; the simulator compares digests,
// it does not compute them.
runtimeModelManifest bigManifest() {
  auto sources = [] {
    runtimeManifestSource s{
        .Repository = "vela/link", .Revision = std::string(40, 'b'), .Files = {}};
    return std::map<std::string, runtimeManifestSource>{{"modelscope", s}, {"huggingface", s}};
  };
  runtimeModelManifest m;
  m.Models.push_back(runtimeManifestModel{
      .Role = "target",
      .Name = "Vela link target",
      .Destination = "/model",
      .Sources = sources(),
      .Files = {{.Path = "weights.bin", .Size = kBigFile, .SHA256 = std::string(64, '6')}}});
  m.Models.push_back(runtimeManifestModel{
      .Role = "draft",
      .Name = "Vela link draft",
      .Destination = "/draft",
      .Sources = sources(),
      .Files = {{.Path = "config.json", .Size = 300, .SHA256 = std::string(64, '7')}}});
  return m;
}

// The namespace, its veth pair and the filter table, removed with the object.
class LinkNamespace {
 public:
  LinkNamespace() : name_("dsxlink" + std::to_string(::getpid() % 100000)) {
    const int net = ::getpid() % 250 + 1;
    hostAddress_ = "10.213." + std::to_string(net) + ".1";
    simAddress_ = "10.213." + std::to_string(net) + ".2";
    const std::string outer = "dsxo" + std::to_string(::getpid() % 100000);
    const std::string inner = "dsxi" + std::to_string(::getpid() % 100000);
    ok_ = shell("ip netns add " + name_) == 0 &&
          shell("ip link add " + outer + " type veth peer name " + inner) == 0 &&
          shell("ip link set " + inner + " netns " + name_) == 0 &&
          shell("ip addr add " + hostAddress_ + "/30 dev " + outer) == 0 &&
          shell("ip link set " + outer + " up") == 0 &&
          shell(inNamespace("ip addr add " + simAddress_ + "/30 dev " + inner)) == 0 &&
          shell(inNamespace("ip link set " + inner + " up")) == 0 &&
          shell(inNamespace("ip link set lo up")) == 0 &&
          // What the service sends goes at a home link's pace, so that the transfer lasts.
          shell("tc qdisc add dev " + outer + " root tbf rate 400mbit burst 256kb latency 100ms") ==
              0 &&
          shell(inNamespace("nft add table inet dsxlink")) == 0;
    outer_ = outer;
  }
  ~LinkNamespace() {
    shell("ip link del " + outer_);
    shell("ip netns del " + name_);
  }
  bool ok() const { return ok_; }
  const std::string& name() const { return name_; }
  const std::string& simAddress() const { return simAddress_; }
  std::string inNamespace(const std::string& command) const {
    return "ip netns exec " + name_ + " " + command;
  }
  // Every packet in or out of the namespace dropped, or let through again.
  bool silence() {
    return shell(inNamespace("nft add chain inet dsxlink in "
                             "'{ type filter hook input priority 0; policy drop; }'")) == 0 &&
           shell(inNamespace("nft add chain inet dsxlink out "
                             "'{ type filter hook output priority 0; policy drop; }'")) == 0;
  }
  bool release() {
    return shell(inNamespace("nft delete chain inet dsxlink in")) == 0 &&
           shell(inNamespace("nft delete chain inet dsxlink out")) == 0;
  }

 private:
  std::string name_, outer_, hostAddress_, simAddress_;
  bool ok_ = false;
};

TEST(LinkOutage, ATransferWhoseLinkGoesSilentForFortySecondsGoesOn) {
  if (!haveTools()) GTEST_SKIP() << "needs root, ip, tc and nft";
  LinkNamespace link;
  ASSERT_TRUE(link.ok()) << "could not make the test's network namespace";

  testing::TempDir data, drive, files;
  sim::Scenario world;
  world.Users = {{.ID = kUser, .Pods = {testing::thorPod("P1", "127.0.0.12")}}};
  const std::string scenarioFile = files.path() + "/world.json";
  testing::writeFile(scenarioFile, json::encode(json::toJSON(world)));
  const uint16_t port = testing::freePort();
  const std::string listen = link.simAddress() + ":" + std::to_string(port);
  testing::ChildProcess sim({ipPath(), "netns", "exec", link.name(), SIM_BINARY, "-listen", listen,
                             "-drive", drive.path(), "-scenario", scenarioFile, "-speed", "50"});
  const std::string backend = "http://" + listen;
  http::Client probe(2s);
  bool up = false;
  for (auto until = SteadyClock::now() + 30s; !up && SteadyClock::now() < until;
       std::this_thread::sleep_for(100ms)) {
    auto answer = probe.send(Context(), {.url = backend + "/model-host/v1/capabilities"});
    up = answer && answer->status == 200;
  }
  ASSERT_TRUE(up) << sim.stderrText();

  // The service in this process, with its own weather timings but for the polls.
  Timings timings = testing::quickTimings();
  timings.hostOutage = 5min;
  timings.retryFirst = 1s;
  timings.retryMost = 5s;
  auto server = NewServer(backend, data.path(), timings);
  ASSERT_TRUE(server) << server.error().text();
  testing::TestServer http((*server)->Handler(), nullptr, transportLimits(timings));
  ASSERT_EQ(testing::httpRequest("GET", http.url("/api/v1/devices"), "",
                                 {std::string("X-QV-User-ID: ") + kUser})
                .status,
            200);

  const runtimeModelManifest manifest = bigManifest();
  JobCanceller canceller(timings);
  Token token;
  TaskGroup tasks;
  const std::string mount = drive.path();
  DeploymentRuns runs(
      tasks,
      PipelineDeps{
          .state = (*server)->state(),
          .artifacts = ArtifactDeps{.host = (*server)->host(),
                                    .timings = timings,
                                    .canceller = canceller,
                                    .env = [mount](const char* name) -> std::optional<std::string> {
                                      if (std::string_view(name) == "VELA_NETWORK_DRIVE_MOUNT")
                                        return mount;
                                      return std::nullopt;
                                    },
                                    .manifest = &manifest},
          .artifactToken = token,
          .dataDir = data.path()});
  auto r = std::make_shared<DeploymentRecord>(newDeploymentRecord((*server)->apiKey()));
  r->ID = "dep-link";
  r->UserID = kUser;
  r->SerialNumber = "P1";
  r->Mode = "custom";
  r->Concurrency = r->MaxNumSeqs = 1;
  r->ContextLength = 65536;
  r->ModelProvider = "modelscope";
  r->Status = std::string(kStatusQueued);
  r->Stage = std::string(kStageQueued);
  r->StartedAt = Time::now();
  (*server)->records().edit([&](RecordStore& store) { store.records()[r->ID] = r; });
  auto record = [&] { return *(*server)->records().copy("dep-link"); };
  ASSERT_TRUE(runs.start("dep-link"));

  // In the middle of the big file's transfer, the link goes silent.
  for (auto until = SteadyClock::now() + 120s;
       !(record().Stage == kStageTransferring && record().CurrentBytes > kBigFile / 5) &&
       SteadyClock::now() < until;
       std::this_thread::sleep_for(20ms)) {
  }
  ASSERT_EQ(record().Stage, kStageTransferring) << record().Status << " " << record().Error;
  ASSERT_TRUE(link.silence());
  std::vector<std::string> messages;
  for (auto until = SteadyClock::now() + kSilence; SteadyClock::now() < until;
       std::this_thread::sleep_for(200ms)) {
    const std::string m = record().Message;
    if (messages.empty() || messages.back() != m) messages.push_back(m);
  }
  ASSERT_TRUE(link.release());

  for (auto until = SteadyClock::now() + 180s;
       runs.running("dep-link") && SteadyClock::now() < until; std::this_thread::sleep_for(100ms)) {
  }
  const DeploymentRecord done = record();
  EXPECT_EQ(done.Status, kStatusSucceeded) << done.Error;
  // While the link was silent, the record said so: the stall of the transfer, or its wait for
  // the host to answer again.
  bool said = false;
  std::string seen;
  for (const auto& m : messages) {
    said = said || m.find("传输已停滞") != std::string::npos ||
           m.find("等待恢复后继续") != std::string::npos;
    seen += m + "\n";
  }
  EXPECT_TRUE(said) << seen;
  tasks.cancelAll();
  tasks.wait();
  (*server)->Close();
}

}  // namespace
}  // namespace dsx
