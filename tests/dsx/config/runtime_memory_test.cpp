/*
 * Checks pure functions at the edges of their ranges: the memory estimate for a context length,
 * the batched-token limit, and the deployment mode names with their images.
 */
#include "dsx/config/runtime_memory.hpp"

#include <gtest/gtest.h>

#include "dsx/config/deployment_mode.hpp"
#include "support/test_support.hpp"

namespace dsx::config {
namespace {

using testing::GiB;

TEST(ConfigRuntimeMemory, EstimateCoversOnlyTheSupportedContextRange) {
  // The estimate is 85000 bytes per token plus 78226862272. At 65000 tokens that is 5525000000 +
  // 78226862272, exactly 78 GiB. Outside 65000 to 262144 it is 0.
  const std::vector<std::pair<int64_t, int64_t>> cases = {
      {64999, 0},
      {65000, 78 * GiB},
      {65001, 78 * GiB + 85000},
      {131072, 131072 * int64_t{85000} + 78226862272},
      {262144, 262144 * int64_t{85000} + 78226862272},
      {262145, 0},
      {0, 0},
      {-1, 0},
  };
  for (const auto& [l, want] : cases) {
    EXPECT_EQ(EstimatedRuntimeMemoryBytes(l), want) << l;
  }
}

TEST(ConfigRuntimeMemory, BatchedTokensDependOnContextOnly) {
  EXPECT_EQ(BatchedTokensForKAndContext(8, 65000), 16384);
  EXPECT_EQ(BatchedTokensForKAndContext(1, 262144), 16384);
  // The limit drops just past 262144, whatever the first argument is.
  EXPECT_EQ(BatchedTokensForKAndContext(1, 262145), 4096);
  EXPECT_EQ(BatchedTokensForKAndContext(8, 300000), 4096);
}

TEST(ConfigDeploymentMode, ValidForTheThreeNamesExactly) {
  for (const char* ok : {"single-stream", "multi-concurrency", "custom"}) {
    EXPECT_TRUE(DeploymentMode(ok).Valid()) << ok;
    // An image exists exactly when the name is valid; nothing is trimmed or case-folded.
    EXPECT_FALSE(DeploymentMode(ok).Image().empty()) << ok;
  }
  for (const char* bad : {"", " custom", "Custom", "turbo", "single_stream"}) {
    EXPECT_FALSE(DeploymentMode(bad).Valid()) << bad;
    EXPECT_TRUE(DeploymentMode(bad).Image().empty()) << bad;
  }
}

}  // namespace
}  // namespace dsx::config
