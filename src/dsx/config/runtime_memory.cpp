/*
 * Estimates runtime memory as a straight line over context length, fixed at 78 GiB for the minimum
 * length, and picks the batched token limit.
 */
#include "dsx/config/runtime_memory.hpp"

#include "dsx/config/limits.hpp"

namespace dsx::config {

namespace {
constexpr int64_t kBytesPerToken = 85000;
// 78 GiB less what the minimum context length itself takes.
constexpr int64_t kBaseBytes = (int64_t{78} << 30) - kMinContextLength * kBytesPerToken;
static_assert(kBaseBytes == 78226862272);
}  // namespace

int64_t BatchedTokensForKAndContext(int64_t /*concurrency*/, int64_t contextLength) {
  return contextLength <= kMaxContextLength ? 16384 : 4096;
}

int64_t EstimatedRuntimeMemoryBytes(int64_t contextLength) {
  // 0 means no estimate. In range, 262144 tokens give 22282240000 + 78226862272 = 100509102272
  // bytes.
  if (contextLength < kMinContextLength || contextLength > kMaxContextLength) return 0;
  return contextLength * kBytesPerToken + kBaseBytes;
}

}  // namespace dsx::config
