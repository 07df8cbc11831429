// Fifty screens polling the record list cost the host about what one does: each pod's questions
// are asked once per freshness window, the answers stay correct, and a change on the pod shows
// within about two seconds.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "e2e/e2e_support.hpp"

namespace dsx {
namespace {

using namespace std::chrono_literals;

struct PodQuestionsTest : ::testing::Test, testing::ServiceWithSimulator {
  static constexpr int kPods = 3;

  void begin() {
    static std::atomic<int> net{1};
    const int base = 8 * (net++ % 30);
    sim::ScenarioUser alice{.ID = "alice"};
    for (int i = 1; i <= kPods; ++i) {
      alice.Pods.push_back(
          testing::thorPod("P" + std::to_string(i), testing::processLoopback(base + i)));
      // A model service runs on every pod.
      alice.Pods.back().Services["kestrelrun-vela38-uncensored"] = {.MemoryUsage = 60ll << 30};
    }
    sim::Scenario sc;
    sc.Users = {alice};
    Timings t = testing::quickTimings();
    t.podAnswerFresh = 1s;
    start(std::move(sc), t, 100);
    for (int i = 1; i <= kPods; ++i) {
      auto r = std::make_shared<DeploymentRecord>(newDeploymentRecord(service->apiKey()));
      r->ID = "rec-" + std::to_string(i);
      r->UserID = "alice";
      r->SerialNumber = "P" + std::to_string(i);
      r->Status = kStatusSucceeded;
      r->StartedAt = Time::now();
      service->records().edit([&](RecordStore& store) { store.records()[r->ID] = r; });
    }
  }

  // The host calls of the list's three questions so far.
  size_t questionsAsked() const {
    size_t n = 0;
    for (const auto& r : simulator->requests().entries()) {
      n += r.Path.ends_with("/resources") || r.Path.ends_with("/process/status");
    }
    return n;
  }

  // The list's memory figure of every record, by id.
  std::map<std::string, int64_t> memoryFigures() {
    std::map<std::string, int64_t> out;
    auto list = json::parse(get("/api/v1/deployments", "alice").body);
    if (!list) return out;
    for (const auto& r : *list)
      out[r.value("id", "")] = r.value("memoryUsageBytes", int64_t(-1));
    return out;
  }
};

TEST_F(PodQuestionsTest, FiftyPollingScreensAskEachPodOncePerFreshnessWindow) {
  begin();
  const auto expected = memoryFigures();
  ASSERT_EQ(expected.size(), size_t(kPods));
  for (const auto& [id, bytes] : expected)
    EXPECT_EQ(bytes, 60ll << 30) << id;

  const size_t before = questionsAsked();
  std::atomic<int> answers{0}, wrong{0};
  const auto until = SteadyClock::now() + 5s;
  std::vector<std::jthread> screens;
  for (int i = 0; i < 50; ++i) {
    screens.emplace_back([&] {
      while (SteadyClock::now() < until) {
        auto figures = memoryFigures();
        ++answers;
        if (figures != expected) ++wrong;
      }
    });
  }
  screens.clear();  // joins
  const size_t asked = questionsAsked() - before;
  EXPECT_GT(answers.load(), 100);
  EXPECT_EQ(wrong.load(), 0);
  // Three questions for each pod, once a second at most (and the first second's).
  EXPECT_LE(asked, size_t(3 * kPods * (5 + 1))) << answers.load() << " list answers";

  // The service stops on the pod: the list shows it within about two seconds.
  ASSERT_TRUE(simulator->world().stopProcesses(
      "alice", "P2", {.PackageIDs = std::vector<std::string>{"kestrelrun-vela38-uncensored"}}));
  int64_t shown = -1;
  for (auto deadline = SteadyClock::now() + 2500ms; SteadyClock::now() < deadline;
       std::this_thread::sleep_for(50ms)) {
    shown = memoryFigures()["rec-2"];
    if (shown != (60ll << 30)) break;
  }
  EXPECT_NE(shown, 60ll << 30);
}

}  // namespace
}  // namespace dsx
