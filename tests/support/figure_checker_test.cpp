// The checker the step matrix and the random histories run on every event: each rule caught on a
// small stream that breaks it, and a stream that keeps them all passes.
#include "support/figure_checker.hpp"

#include <gtest/gtest.h>

namespace dsx::testing {
namespace {

using namespace std::chrono_literals;

// json holds either a record or the bare word "gap", which stands for an interruption; at is the
// offset from the start of the stream.
struct Event {
  std::string json;
  std::chrono::milliseconds at;
};

// Replays the events on made-up arrival times, so a 60 s pause costs no waiting. With the 5 s
// limit, 2 s between records passes and 6 s does not. The index serves as the event ID.
std::vector<std::string> check(const std::vector<Event>& events) {
  const auto t0 = FigureChecker::Clock::now();
  FigureChecker checker(5s);
  for (size_t i = 0; i < events.size(); ++i) {
    if (events[i].json == "gap") {
      checker.gap();
      continue;
    }
    checker.record(json::parse(events[i].json).value(), t0 + events[i].at, std::to_string(i));
  }
  return checker.violations();
}

TEST(FigureChecker, CatchesEachBrokenRule) {
  // Left without its closing brace so that a case can finish it. Adding "}" gives an ETA of 80;
  // cutting the last character and adding "1}" turns 80 into 81 while the percent stays 20.
  const std::string told =
      R"({"id":"a","status":"deploying","stage":"downloading","overallPercent":20,"overallEtaSeconds":80)";
  // Each breaking stream must break one rule alone. In "figure lost" the second record has no
  // percent, which reads as 0, yet percent-back stays quiet because it needs the figure to be
  // present. In the first case the final record drops both figures without a breach, as
  // "succeeded" is no longer under way.
  const struct {
    const char* name;
    std::vector<Event> events;
    std::string rule;  // "" when none is broken
  } cases[] = {
      {"figures kept and moving",
       {{told + "}", 0ms},
        {told.substr(0, told.size() - 1) + "1}", 2s},
        {R"({"id":"a","status":"succeeded","stage":"completed"})", 4s}},
       ""},
      {"figure lost",
       {{told + "}", 0ms}, {R"({"id":"a","status":"deploying"})", 1s}},
       "figure-lost"},
      {"percent back",
       {{told + "}", 0ms},
        {R"({"id":"a","status":"deploying","overallPercent":19,"overallEtaSeconds":80})", 1s}},
       "percent-back"},
      {"a new run may start lower",
       {{told + "}", 0ms},
        {R"({"id":"a","status":"stopped"})", 1s},
        {R"({"id":"a","status":"starting","overallPercent":1,"overallEtaSeconds":50})", 2s}},
       ""},
      {"standing still", {{told + "}", 0ms}, {told + "}", 6s}}, "standing-still"},
      {"a gap forgets", {{told + "}", 0ms}, {"gap", 0ms}, {told + "}", 60s}}, ""},
      {"stall on a step without bytes",
       {{R"({"id":"a","status":"deploying","message":"传输已停滞：超过 10 秒没有新的数据"})", 0ms}},
       "false-stall"},
      {"stall while bytes moved",
       {{R"({"id":"a","status":"deploying","stage":"transferring","currentBytes":1,"totalBytes":9})",
         0ms},
        {R"({"id":"a","status":"deploying","stage":"transferring","currentBytes":2,"totalBytes":9,"message":"传输已停滞"})",
         1s}},
       "false-stall"},
      {"beyond a day",
       {{R"({"id":"a","status":"deploying","overallEtaSeconds":86401})", 0ms}},
       "beyond-a-day"},
      {"step beyond the run",
       {{R"({"id":"a","status":"deploying","etaSeconds":184,"overallEtaSeconds":120})", 0ms}},
       "step-beyond-run"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto found = check(c.events);
    if (c.rule.empty()) {
      // found.front() is evaluated only when the expectation fails, that is, when there is an
      // element to show.
      EXPECT_TRUE(found.empty()) << found.front();
    } else {
      // Exactly one, so a rule that sets off a second one fails too. ASSERT leaves the test here,
      // which keeps front() below from running on an empty list.
      ASSERT_EQ(found.size(), 1u);
      EXPECT_NE(found.front().find(": " + c.rule + ": "), std::string::npos) << found.front();
    }
  }
}

}  // namespace
}  // namespace dsx::testing
