// The upload's speed: a moving average over the window, nothing when nothing moves.
#include "dsx/artifacts/transfer_rate.hpp"

#include <gtest/gtest.h>

#include <vector>

namespace dsx {
namespace {

using namespace std::chrono_literals;

TEST(TransferRate, AveragesOverTheLastWindowOnly) {
  const SteadyClock::time_point t0{};
  struct Case {
    std::string name;
    std::vector<std::pair<SteadyClock::duration, int64_t>> samples;  // (since t0, bytes moved)
    int64_t speed;
  } cases[] = {
      {"no report yet", {}, 0},
      {"one report", {{0s, 4096}}, 0},
      {"steady", {{0s, 0}, {1s, 100}, {2s, 200}}, 100},
      {"half a second", {{0s, 0}, {500ms, 50}}, 100},
      // 1000 B/s for four seconds, then 100 B/s for six: only the last five seconds count.
      {"slowed down",
       {{0s, 0},
        {1s, 1000},
        {2s, 2000},
        {3s, 3000},
        {4s, 4000},
        {5s, 4100},
        {6s, 4200},
        {7s, 4300},
        {8s, 4400},
        {9s, 4500},
        {10s, 4600}},
       100},
      {"stalled for the whole window", {{0s, 0}, {1s, 500}, {7s, 500}}, 0},
      {"a stall inside the window", {{0s, 0}, {2s, 600}, {4s, 600}, {6s, 1200}}, 200},
  };
  for (const auto& c : cases) {
    TransferRate rate(5s);
    for (const auto& [at, moved] : c.samples)
      rate.add(t0 + at, moved);
    EXPECT_EQ(rate.bytesPerSecond(), c.speed) << c.name;
  }
}

}  // namespace
}  // namespace dsx
