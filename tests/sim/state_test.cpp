// The world kept beside the drive: a simulator restarted on the same drive finds its pods as
// they were (store, images, cache, processes, services running or stopped, online or not);
// work still under way is not kept; -fresh and an unusable file start from the scenario; and a
// simulator not asked to keep its world neither reads nor writes a state file.
#include <signal.h>

#include <filesystem>
#include <fstream>

#include "sim/options.hpp"
#include "sim/state_file.hpp"
#include "sim_fixture.hpp"

namespace dsx::sim_state {
namespace {

using namespace std::chrono_literals;
using sim::Scenario;
using sim::Simulator;

const std::string kStorage = "models/vela";

// The users and pods of a simulator's state, as the control API shows them.
json::Value podsOf(const std::string& url) {
  auto state = json::parse(testing::httpRequest("GET", url + "/sim/v1/state").body);
  EXPECT_TRUE(state);
  return state ? (*state)["users"] : json::Value();
}

std::unique_ptr<Simulator> startKeeping(const Scenario& s, const std::string& drive,
                                        bool fresh = false, double speed = 200) {
  auto started =
      Simulator::start(s, {.drive = drive, .speed = speed, .keepState = true, .fresh = fresh});
  EXPECT_TRUE(started) << started.error().text();
  return started ? std::move(*started) : nullptr;
}

// One host call as user demo; the answer's status and body.
testing::HttpResult hostCall(const Simulator& s, const std::string& method, const std::string& path,
                             const json::Value& body = nullptr) {
  return testing::httpRequest(method, s.url() + "/model-host/v1" + path,
                              body.is_null() ? "" : json::encode(body),
                              {"X-QV-User-ID: demo", "Content-Type: application/json"});
}

// Polls until the state file holds what the world shows now, at most 10 s.
bool fileShowsTheWorld(Simulator& s) {
  for (auto until = std::chrono::steady_clock::now() + 10s;
       std::chrono::steady_clock::now() < until; std::this_thread::sleep_for(10ms)) {
    auto kept = sim::readStateFile(s.stateFile());
    if (kept && *kept && json::toJSON(**kept) == json::toJSON(s.world().snapshot().world))
      return true;
  }
  return false;
}

TEST(SimState, ARestartOnTheSameDriveFindsThePodsAsTheyWere) {
  testing::TempDir dir;
  const std::string drive = dir.path() + "/drive";
  Scenario s = sim::testScenario();  // T1 online with an Ollama model, T2 offline, O1 online
  s.Timings.MemoryReleaseSeconds = 0;
  const std::string t1 = s.Users[0].Pods[0].IP;
  auto a = startKeeping(s, drive);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->stateFile(), drive + ".state.json");
  EXPECT_FALSE(a->restored());
  const json::Value scenarioPods = podsOf(a->url());

  // A file in T1's store, an image and a cache on it, its Ollama model stopped and the model
  // service running; a service on O1 that started and was then stopped; T2 online.
  ASSERT_TRUE(
      a->world().recordUpload("demo", "T1", "target", "model.safetensors", 4096, 4096, "abc123"));
  ImageLoadRequest image{
      .StoragePath = kStorage, .Image = "registry.example/vela:1", .Name = "image.tar", .Size = 64};
  ASSERT_TRUE(sim::Drive::resize(drive + "/" + kStorage + "/runtime-image/image.tar", 64));
  ASSERT_EQ(hostCall(*a, "POST", "/devices/T1/images/load", json::toJSON(image)).status, 202);
  CacheRestoreRequest cache{.StoragePath = kStorage,
                            .ServiceID = "svc",
                            .Name = "cache.tar",
                            .Size = 32,
                            .SHA256 = "ab",
                            .Fingerprint = "fp-1"};
  ASSERT_TRUE(sim::Drive::resize(drive + "/" + kStorage + "/runtime-cache/cache.tar", 32));
  ASSERT_EQ(hostCall(*a, "POST", "/devices/T1/cache/restore", json::toJSON(cache)).status, 200);
  ProcessStopRequest stopOllama{std::vector<std::string>{"com.hbxapp.ollama"}};
  ASSERT_EQ(hostCall(*a, "POST", "/devices/T1/process/stop", json::toJSON(stopOllama)).status, 200);
  for (const std::string sn : {"T1", "O1"}) {
    DeployServiceRequest deploy{.ServiceID = "svc", .Compose = "services: {}\n"};
    ASSERT_EQ(
        hostCall(*a, "POST", "/devices/" + sn + "/services/deploy", json::toJSON(deploy)).status,
        200);
  }
  ASSERT_EQ(testing::httpRequest("POST", a->url() + "/sim/v1/pods/O1/services/svc/stop").status,
            200);
  ASSERT_EQ(testing::httpRequest("POST", a->url() + "/sim/v1/pods/T2/online").status, 200);
  auto progress = hostCall(*a, "GET", "/devices/T1/services/progress?serviceId=svc");
  for (int i = 0; i < 1000 && a->world().snapshot().world.Users[0].Pods[0].Images.empty(); ++i)
    std::this_thread::sleep_for(10ms);

  // Written while it runs, not only when it stops.
  ASSERT_TRUE(fileShowsTheWorld(*a));
  const json::Value changedPods = podsOf(a->url());
  ASSERT_NE(changedPods, scenarioPods);
  a.reset();

  auto b = startKeeping(s, drive);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->restored());
  EXPECT_EQ(podsOf(b->url()), changedPods);
  // The restored world works as it did: the running service answers its health and on its
  // model endpoint with the same progress record, the stopped one does not, and what the pod
  // holds is reused.
  EXPECT_EQ(hostCall(*b, "GET", "/devices/T1/services/progress?serviceId=svc").body, progress.body);
  HealthRequest health{.Port = 8005, .Path = "/v1/models"};
  auto healthy =
      json::parse(hostCall(*b, "POST", "/devices/T1/services/health", json::toJSON(health)).body);
  ASSERT_TRUE(healthy);
  EXPECT_EQ((*healthy)["healthy"], true);
  EXPECT_EQ(testing::httpRequest("GET", "http://" + t1 + ":8005/v1/models").status, 200);
  auto stopped =
      json::parse(hostCall(*b, "POST", "/devices/O1/services/health", json::toJSON(health)).body);
  ASSERT_TRUE(stopped);
  EXPECT_EQ((*stopped)["healthy"], false);
  auto again = hostCall(*b, "POST", "/devices/T1/images/load", json::toJSON(image));
  EXPECT_EQ(again.status, 200);
  EXPECT_NE(again.body.find("\"reused\":true"), std::string::npos) << again.body;
  EXPECT_NE(hostCall(*b, "POST", "/devices/T1/cache/restore", json::toJSON(cache))
                .body.find("\"reused\":true"),
            std::string::npos);
  b.reset();

  // -fresh starts from the scenario, and the file then keeps that world.
  auto c = startKeeping(s, drive, /*fresh=*/true);
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->restored());
  EXPECT_EQ(podsOf(c->url()), scenarioPods);
  c.reset();
  auto d = startKeeping(s, drive);
  ASSERT_TRUE(d);
  EXPECT_TRUE(d->restored());
  EXPECT_EQ(podsOf(d->url()), scenarioPods);
}

TEST(SimState, WorkUnderWayIsNotKept) {
  testing::TempDir dir;
  const std::string drive = dir.path() + "/drive";
  Scenario s = sim::testScenario();
  auto a = startKeeping(s, drive, false, /*speed=*/1);  // a deploy takes 50 s, an image 10 s
  ASSERT_TRUE(a);
  const json::Value scenarioPods = podsOf(a->url());
  ASSERT_TRUE(a->world().startDeploy("demo", "T1",
                                     DeployServiceRequest{.ServiceID = "svc", .Compose = "x"}));
  ASSERT_TRUE(sim::Drive::resize(drive + "/" + kStorage + "/runtime-image/image.tar", 64));
  ASSERT_TRUE(a->world().startImageLoad(
      "demo", "T1",
      ImageLoadRequest{
          .StoragePath = kStorage, .Image = "img:1", .Name = "image.tar", .Size = 64}));
  auto state = a->world().state();
  ASSERT_EQ(state["users"][0]["pods"][0]["services"]["svc"]["state"], "deploying");
  ASSERT_EQ(state["imageLoads"].size(), 1u);
  a.reset();

  auto b = startKeeping(s, drive);
  ASSERT_TRUE(b);
  EXPECT_EQ(podsOf(b->url()), scenarioPods);  // no service, no image, the memory as before
  EXPECT_TRUE(b->world().state()["imageLoads"].empty());
}

TEST(SimState, WithoutKeepStateNothingIsReadOrWritten) {
  testing::TempDir dir;
  const std::string drive = dir.path() + "/drive";
  const std::string file = drive + ".state.json";
  Scenario kept = sim::testScenario();
  kept.Users[0].ID = "someone-else";
  ASSERT_TRUE(sim::writeStateFile(file, kept));
  const std::string before = testing::readFile(file);

  auto started = Simulator::start(sim::testScenario(), {.drive = drive, .speed = 200});
  ASSERT_TRUE(started) << started.error().text();
  EXPECT_TRUE((*started)->stateFile().empty());
  EXPECT_EQ(podsOf((*started)->url())[0]["id"], "demo");
  ASSERT_TRUE((*started)->world().setOnline("T2", true));
  started->reset();
  EXPECT_EQ(testing::readFile(file), before);
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()),
                          std::filesystem::directory_iterator()),
            2);  // the drive and the file written above
}

// ---- the program -------------------------------------------------------------------------------

class Program {
 public:
  // On port (0: a free one). hostbridge-sim places its pods by its port: a test that compares
  // the pods across restarts restarts on the same port.
  Program(const std::string& scenario, const std::string& drive, bool fresh = false,
          uint16_t port = 0)
      : port_(port ? port : testing::freePort()), proc_(args(scenario, drive, fresh)) {
    EXPECT_TRUE(testing::waitForPort(port_, 20s)) << proc_.stderrText();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  testing::ChildProcess& proc() { return proc_; }

 private:
  std::vector<std::string> args(const std::string& scenario, const std::string& drive,
                                bool fresh) const {
    std::vector<std::string> a{SIM_BINARY,  "-listen", "127.0.0.1:" + std::to_string(port_),
                               "-scenario", scenario,  "-drive",
                               drive,       "-speed",  "200"};
    if (fresh) a.push_back("-fresh");
    return a;
  }
  uint16_t port_;
  testing::ChildProcess proc_;
};

TEST(SimState, TheProgramKeepsItsWorldAcrossCtrlCAndAKill) {
  testing::TempDir dir;
  const std::string scenario = dir.path() + "/scenario.json";
  const std::string drive = dir.path() + "/drive";
  testing::writeFile(scenario, json::encode(json::toJSON(sim::testScenario())));
  const uint16_t port = testing::freePort();
  json::Value scenarioPods;
  json::Value online;
  {
    Program p(scenario, drive, false, port);
    scenarioPods = podsOf(p.url());
    ASSERT_EQ(testing::httpRequest("POST", p.url() + "/sim/v1/pods/T2/online").status, 200);
    online = podsOf(p.url());
    // Killed once the file shows the change: nothing but the file carries it over.
    bool written = false;
    for (int i = 0; i < 500 && !written; ++i, std::this_thread::sleep_for(10ms)) {
      auto kept = sim::readStateFile(drive + ".state.json");
      written = kept && *kept && (**kept).Users[0].Pods[1].Online;
    }
    ASSERT_TRUE(written);
    p.proc().signal(SIGKILL);
    p.proc().waitExit(10s);
  }
  {
    Program p(scenario, drive, false, port);
    EXPECT_EQ(podsOf(p.url()), online);
    EXPECT_NE(p.proc().stderrText().find("world restored from " + drive + ".state.json"),
              std::string::npos)
        << p.proc().stderrText();
    ASSERT_EQ(testing::httpRequest("POST", p.url() + "/sim/v1/pods/T2/offline").status, 200);
    ASSERT_EQ(testing::httpRequest("POST", p.url() + "/sim/v1/pods/O1/offline").status, 200);
    auto changed = podsOf(p.url());
    p.proc().signal(SIGINT);  // Ctrl-C: the last change is written on the way out
    EXPECT_EQ(p.proc().waitExit(10s), 0);
    Program again(scenario, drive, false, port);
    EXPECT_EQ(podsOf(again.url()), changed);
  }
  Program fresh(scenario, drive, /*fresh=*/true, port);
  EXPECT_EQ(podsOf(fresh.url()), scenarioPods);
}

TEST(SimState, AnUnusableStateFileIsSetAsideAndTheScenarioUsed) {
  testing::TempDir dir;
  const std::string scenario = dir.path() + "/scenario.json";
  const std::string drive = dir.path() + "/drive";
  const std::string file = drive + ".state.json";
  testing::writeFile(scenario, json::encode(json::toJSON(sim::testScenario())));
  struct Case {
    std::string text, message;
  } cases[] = {
      {R"({"version":1,"world":{"users":[)", "parse error"},
      {R"({"version":2,"world":{}})", "version 2 is not 1"},
      {R"({"version":1,"world":{"users":[{"id":" ","pods":[]}]}})", "id must be non-blank"},
      {R"({"version":1,"world":{},"extra":true})", "unknown field \"extra\""},
      {R"({"version":1,"world":{"timings":{"loadingWeightsSeconds":1e10}}})",
       "longer than a day of simulated time"},
  };
  for (const auto& c : cases) {
    testing::writeFile(file, c.text);
    Program p(scenario, drive);
    EXPECT_EQ(podsOf(p.url())[0]["pods"].size(), 3u) << c.text;
    EXPECT_EQ(testing::readFile(file + ".broken"), c.text);
    const std::string err = p.proc().stderrText();
    EXPECT_NE(err.find("state file " + file), std::string::npos) << err;
    EXPECT_NE(err.find(c.message), std::string::npos) << err;
    EXPECT_NE(err.find("starting from the scenario, the file is kept as " + file + ".broken"),
              std::string::npos)
        << err;
    auto kept = sim::readStateFile(file);  // replaced by the scenario's world
    ASSERT_TRUE(kept) << kept.error().text();
    EXPECT_TRUE(kept->has_value());
  }
}

// Two simulators on different ports never give a pod the same address, and a world kept by one
// moves into the network of the next that reads it.
TEST(SimState, TheProgramPlacesItsPodsByItsListenPort) {
  testing::TempDir dir;
  const std::string scenario = dir.path() + "/scenario.json";
  const std::string drive = dir.path() + "/drive";
  testing::writeFile(scenario, json::encode(json::toJSON(sim::testScenario())));
  auto addresses = [](const std::string& url) {
    std::vector<std::string> ips;
    const json::Value users = podsOf(url);
    for (const auto& pod : users[0]["pods"])
      ips.push_back(pod["ip"].get<std::string>());
    return ips;
  };
  auto network = [](uint16_t port) {
    return "127." + std::to_string(port / 256) + "." + std::to_string(port % 256) + ".";
  };
  std::vector<std::string> first;
  {
    Program p(scenario, drive);
    first = addresses(p.url());
    ASSERT_EQ(first.size(), 3u);
    const uint16_t port = uint16_t(std::stoi(p.url().substr(p.url().rfind(':') + 1)));
    for (const auto& ip : first)
      EXPECT_TRUE(ip.starts_with(network(port))) << ip;
    // A scenario put through the control API is placed too.
    auto put = testing::httpRequest("PUT", p.url() + "/sim/v1/scenario",
                                    json::encode(json::toJSON(sim::defaultScenario())));
    ASSERT_EQ(put.status, 200) << put.body;
    EXPECT_EQ(addresses(p.url())[1], network(port) + "12");
    p.proc().signal(SIGINT);
    EXPECT_EQ(p.proc().waitExit(10s), 0);
  }
  Program next(scenario, drive);
  const uint16_t port = uint16_t(std::stoi(next.url().substr(next.url().rfind(':') + 1)));
  auto moved = addresses(next.url());
  ASSERT_EQ(moved.size(), 4u) << "the world kept, not the scenario";
  EXPECT_EQ(moved[1], network(port) + "12");
}

TEST(SimState, FreshIsAFlag) {
  auto o = sim::parseOptions({"sim", "-fresh"});
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_TRUE(o->fresh);
  EXPECT_FALSE(sim::parseOptions({"sim"})->fresh);
  auto bad = sim::parseOptions({"sim", "-fresh=yes"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().text(), "option -fresh takes no value");
  EXPECT_EQ(sim::stateFilePath("/a/drive/").value(), "/a/drive.state.json");
  EXPECT_FALSE(sim::stateFilePath("/"));
}

}  // namespace
}  // namespace dsx::sim_state
