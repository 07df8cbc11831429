// Scenario files: the built-in default, what a scenario may not say, and how hostbridge-sim
// reports bad options and bad scenario files.
#include <gtest/gtest.h>

#include <fstream>

#include "dsx/hostbridge/device_queries.hpp"
#include "sim/options.hpp"
#include "sim/pod_network.hpp"
#include "sim/scenario.hpp"
#include "support/test_support.hpp"

namespace dsx::sim {
namespace {

using namespace std::chrono_literals;

// Checks the built-in scenario in three steps: it must pass validation, hold the expected mix of
// pods, and survive being written out and parsed again.
TEST(SimScenario, TheDefaultWorld) {
  Scenario s = defaultScenario();
  ASSERT_TRUE(validateScenario(s));
  ASSERT_EQ(s.Users.size(), 1u);
  EXPECT_EQ(s.Users[0].ID, "demo");
  // Unsupported models are counted before Online is looked at, so an unsupported pod never reaches
  // the two Thor counters. The expected 2 + 1 + 1 also fixes the pod count at four.
  int onlineThors = 0, offlineThors = 0, unsupported = 0;
  for (const auto& pod : s.Users[0].Pods) {
    EXPECT_TRUE(pod.IP.starts_with("127.0.0.")) << pod.IP;
    if (!isSupportedDevice(pod.Model)) {
      ++unsupported;
    } else if (pod.Online) {
      ++onlineThors;
      EXPECT_EQ(pod.MemoryTotalBytes, 128 * kGiB);
    } else {
      ++offlineThors;
    }
  }
  EXPECT_EQ(onlineThors, 2);
  EXPECT_EQ(offlineThors, 1);
  EXPECT_EQ(unsupported, 1);
  // at(0) throws if the model list is empty, where [0] would be undefined behaviour.
  EXPECT_EQ(s.Users[0].Pods[0].Ollama.at(0).MemoryUsage, uint64_t(20 * kGiB));
  // The default written out reads back as the same world.
  auto again = parseScenario(json::encode(json::toJSON(s)));
  ASSERT_TRUE(again) << again.error().text();
  // The two worlds are compared through their JSON form, so a field that toJSON leaves out would
  // not be noticed here.
  EXPECT_EQ(json::toJSON(*again), json::toJSON(s));
}

TEST(SimScenario, MistakesAreNamed) {
  // Builds a one-pod scenario around the fields under test, which must begin with a comma because
  // they follow the ip value. Passing ,"ip":"localhost" repeats a key already present, so those
  // cases also rely on the later value winning over the earlier one.
  auto pod = [](const std::string& fields) {
    return R"({"users":[{"id":"u","pods":[{"serialNumber":"S","ip":"127.0.0.9")" + fields + "}]}]}";
  };
  struct Case {
    // The message is only a fragment to search for in the error text, so a case can pin just the
    // part that matters, such as the path users[0].pods[0].
    std::string text, message;
  } cases[] = {
      {"{", "scenario: "},
      {R"({"users":[],"surprise":1})", "unknown field \"surprise\""},
      {R"({"timings":{"downloadBytesPerSecond":0}})", "bandwidths must be above 0"},
      {R"({"timings":{"queuedSeconds":-1}})", "must not be negative"},
      // Beyond a day a wait's conversion to nanoseconds would be the next thing to break.
      {R"({"timings":{"startingSeconds":1e10}})",
       "timings: a duration of 1e+10 s is longer than a day of simulated time (86400 s)"},
      {R"({"timings":{"cacheRestoreSeconds":86401}})", "longer than a day"},
      {R"({"users":[{"id":" ","pods":[]}]})", "users[0]: id must be non-blank"},
      {R"({"users":[{"id":"u","pods":[]},{"id":"u","pods":[]}]})", "duplicate user id u"},
      {pod(R"(,"serialNumber":"a/b")"), "users[0].pods[0]: serialNumber must be one path segment"},
      {pod(R"(,"serialNumber":"..")"), "one path segment"},
      {pod(R"(,"ip":"localhost")"), "ip localhost is not an IP address"},
      {pod(R"(,"memoryTotalBytes":0)"), "memoryTotalBytes must be above 0"},
      {pod(R"(,"systemMemoryBytes":999999999999999)"), "systemMemoryBytes"},
      {pod(R"(,"store":{"root":"models"})"), "store root must be an absolute directory"},
      {pod(R"(,"store":{"root":"/m","files":{"config.json":{"size":1}}})"), "is not role/name"},
      {pod(R"(,"store":{"root":"/m","files":{"target/../x":{"size":1}}})"), "is not role/name"},
      {pod(R"(,"online":"yes")"), "online"},
      {R"({"users":[{"id":"u","pods":[{"serialNumber":"A","ip":"127.0.0.9"},{"serialNumber":"B","ip":"127.0.0.9"}]}]})",
       "duplicate ip"},
  };
  for (const auto& c : cases) {
    auto s = parseScenario(c.text);
    // Stops the test if a bad text is accepted, since the next line reads error(), which exists
    // only on failure.
    ASSERT_FALSE(s) << c.text;
    EXPECT_NE(s.error().text().find(c.message), std::string::npos)
        << c.text << "\n  gave: " << s.error().text();
  }
}

TEST(SimScenario, OptionsParse) {
  // Covers one and two dashes, and values given after = or as the next argument. The first element
  // stands for the program name and is not an option.
  auto o = parseOptions({"sim", "-listen=127.0.0.1:9", "--speed", "2.5", "-drive", "d"});
  ASSERT_TRUE(o) << o.error().text();
  EXPECT_EQ(o->listen, "127.0.0.1:9");
  EXPECT_EQ(o->speed, 2.5);
  EXPECT_EQ(o->drive, "d");
  auto c = listenConfig("[::1]:30794");
  ASSERT_TRUE(c);
  // The brackets only separate the IPv6 address from the port, so the host comes back without
  // them.
  EXPECT_EQ(c->host, "::1");
  EXPECT_EQ(c->port, 30794);

  // The pods' network: from the listen port unless told otherwise.
  auto config = [](std::vector<std::string> args) {
    args.insert(args.begin(), "sim");
    auto parsed = parseOptions(args);
    EXPECT_TRUE(parsed) << parsed.error().text();
    auto made = simulatorConfig(*parsed);
    EXPECT_TRUE(made) << made.error().text();
    // nullopt is also the right answer for "-pod-network=scenario", so a failed configuration is
    // told apart by the EXPECT_TRUE above, not by the returned value.
    return made ? made->podNetwork : std::nullopt;
  };
  EXPECT_EQ(config({}), (PodNetwork{120, 74}));  // 30794 = 120 * 256 + 74
  // 8080 = 31 * 256 + 144: the high byte of the port becomes the second number of the address and
  // the low byte the third.
  EXPECT_EQ(config({"-listen", "127.0.0.1:8080"}), (PodNetwork{31, 144}));
  EXPECT_EQ(config({"-pod-network", "127.7.8.0/24"}), (PodNetwork{7, 8}));
  EXPECT_EQ(config({"-pod-network=scenario"}), std::nullopt);

  // The screens' service and user: defaults for make run's service, and what is asked for.
  auto screens = [](std::vector<std::string> args) {
    args.insert(args.begin(), "sim");
    auto made = simulatorConfig(parseOptions(args).value());
    return made ? made->screens : ScreensConfig{};
  };
  EXPECT_EQ(screens({}).serviceURL, "http://127.0.0.1:8080");
  EXPECT_EQ(screens({}).user, "demo");
  auto asked = screens({"-service-url", "http://127.0.0.1:9000", "-user=alice"});
  EXPECT_EQ(asked.serviceURL, "http://127.0.0.1:9000");
  EXPECT_EQ(asked.user, "alice");
  // Rejected are a URL without a scheme, a user with a leading blank and an empty user. The first
  // entry names the vector type so that the plain braced lists after it can convert to it.
  for (auto bad : {std::vector<std::string>{"sim", "-service-url", "127.0.0.1:9000"},
                   {"sim", "-user", " alice"},
                   {"sim", "-user="}})
    EXPECT_FALSE(parseOptions(bad)) << bad[1];
}

TEST(SimScenario, PodsArePlacedInTheSimulatorsNetwork) {
  // The two numbers are the middle octets of a 127.x.y.0/24 network.
  PodNetwork net{159, 90};
  EXPECT_EQ(net.text(), "127.159.90.0/24");
  struct Case {
    std::string ip, placed;
  } cases[] = {
      {"127.0.0.12", "127.159.90.12"},
      {"127.3.4.5", "127.159.90.5"},  // a world kept by a simulator on another port moves along
      {"127.159.90.7", "127.159.90.7"},
      {"10.0.0.5", "10.0.0.5"},  // not loopback: as written
      {"::1", "::1"},
  };
  // A loopback IPv4 address keeps only its last octet and takes the rest from the network. Placing
  // an address already inside the network changes nothing.
  for (const auto& c : cases)
    EXPECT_EQ(placeAddress(c.ip, net), c.placed) << c.ip;

  // An address with host bits, another prefix length or a non-loopback range is refused. So is the
  // word auto, which the -pod-network option accepts but this parser does not.
  for (const auto& bad : {"127.0.0.1/24", "127.1.2.0/16", "10.1.2.0/24", "auto"})
    EXPECT_FALSE(parsePodNetwork(bad)) << bad;
  // The /24 suffix may be left out.
  EXPECT_EQ(parsePodNetwork("127.1.2.0").value(), (PodNetwork{1, 2}));

  Scenario s = defaultScenario();
  auto placed = placePods(s, net);
  ASSERT_TRUE(placed) << placed.error().text();
  EXPECT_EQ(placed->Users[0].Pods[1].IP, "127.159.90.12");
  s.Users[0].Pods[0].IP = "127.9.9.12";  // the same last number as THOR-SIM-0002's
  auto clash = placePods(s, net);
  ASSERT_FALSE(clash);
  EXPECT_NE(clash.error().text().find("pod network 127.159.90.0/24: scenario: users[0].pods[1]: "
                                      "duplicate ip 127.159.90.12"),
            std::string::npos)
      << clash.error().text();
}

// Runs the real binary for each case, so it covers the exit status and the text on stderr as well
// as the parsing.
TEST(SimScenario, TheProgramExitsWithStatusTwoOnBadOptionsAndBadScenarios) {
  testing::TempDir dir;
  std::string broken = dir.path() + "/broken.json";
  // The stream is a temporary, destroyed at the end of this statement, so the file is flushed and
  // closed before a child process opens it.
  std::ofstream(broken)
      << R"({"users":[{"id":"demo","pods":[{"serialNumber":"A","ip":"nowhere"}]}]})";
  struct Case {
    std::vector<std::string> args;
    std::string message;
  } cases[] = {
      {{"-speed", "0"}, "-speed: 0 is not a factor above 0"},
      {{"-speed", "fast"}, "-speed: fast"},
      {{"-listen", "30794"}, "-listen: 30794 is not HOST:PORT"},
      {{"-listen", "127.0.0.1:99999"}, "is not a port number"},
      {{"-bogus"}, "unknown option -bogus"},
      {{"-drive"}, "option -drive needs a value"},
      {{"-scenario", dir.path() + "/absent.json"}, "cannot be read"},
      {{"-scenario", broken}, "ip nowhere is not an IP address"},
      {{"-pod-network", "10.0.0.0/24"}, "-pod-network: pod network 10.0.0.0/24 is not a /24"},
      {{"-listen", "127.0.0.1:0"}, "-pod-network auto takes the network from the listen port"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> argv{SIM_BINARY};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    // Each run gets a drive path inside the temporary directory, placed last so the arguments
    // under test come first.
    argv.insert(argv.end(), {"-drive=" + dir.path() + "/drive"});
    // A bare -drive must stay the last argument to lack a value; with the extra option left in
    // place, something would follow it.
    if (c.args == std::vector<std::string>{"-drive"}) argv.pop_back();
    testing::ChildProcess proc(argv);
    // The exit is awaited before stderr is searched. EXPECT lets the remaining cases run after one
    // fails.
    EXPECT_EQ(proc.waitExit(10s), 2) << c.args[0];
    EXPECT_NE(proc.stderrText().find(c.message), std::string::npos) << proc.stderrText();
  }
}

}  // namespace
}  // namespace dsx::sim
