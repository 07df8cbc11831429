// StallWatch: a byte step that moves nothing for the stall time says so, with speed 0 and what
// it waits for, and its own message returns with the first byte that moves.
#include "dsx/artifacts/stall_watch.hpp"

#include <gtest/gtest.h>

namespace dsx {
namespace {

using namespace std::chrono_literals;

TEST(StallWatch, SaysAStallAfterTheStallTimeAndLetsGoWhenBytesMove) {
  const auto t0 = SteadyClock::now();
  StallWatch watch(10s, kWaitingForTransfer);
  auto report = [](int64_t bytes, int64_t total = 1'000) {
    ArtifactProgress p;
    p.CurrentBytes = bytes;
    p.TotalBytes = total;
    p.SpeedBytesPerSecond = 50;
    p.ETASeconds = 20;
    p.Message = "正在传输模型文件";
    return p;
  };
  const struct {
    const char* name;
    SteadyClock::duration at;
    int64_t bytes;
    int64_t total;
    bool stalled;
    int64_t seconds = 0;
  } steps[] = {
      {"first report", 0s, 100, 1'000, false},
      {"moving", 2s, 200, 1'000, false},
      {"still within the stall time", 11s, 200, 1'000, false},
      {"ten seconds without a byte", 12s, 200, 1'000, true, 10},
      {"longer: the same text", 25s, 200, 1'000, true, 10},
      {"bytes move again", 26s, 300, 1'000, false},
      {"all moved: done, not stalled", 60s, 1'000, 1'000, false},
      {"... however long it waits", 90s, 1'000, 1'000, false},
      // An image the pod imports counts no bytes: nothing there can stand still.
      {"an import without byte counts", 100s, 0, 0, false},
      {"... however long it takes", 200s, 0, 0, false},
      {"bytes counted again: the watch starts afresh", 201s, 0, 1'000, false},
      {"... and stalls only after its own stall time", 212s, 0, 1'000, true, 10},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    const ArtifactProgress p = watch.look(report(s.bytes, s.total), t0 + s.at);
    if (s.stalled) {
      EXPECT_EQ(p.SpeedBytesPerSecond, 0);
      EXPECT_EQ(p.ETASeconds, 0);
      EXPECT_EQ(p.Stall, stalledMessage(s.seconds, kWaitingForTransfer));
      EXPECT_NE(p.Stall.find("停滞"), std::string::npos);
    } else {
      EXPECT_EQ(p.SpeedBytesPerSecond, 50);
      EXPECT_EQ(p.Stall, "");
    }
  }
}

}  // namespace
}  // namespace dsx
