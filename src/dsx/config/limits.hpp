// The limits of the runtime's settings: context length L (tokens per sequence) and concurrency
// K (sequences served in parallel).
#pragma once

#include <cstdint>

namespace dsx::config {

inline constexpr int64_t kMinContextLength = 65000;
inline constexpr int64_t kMaxContextLength = 262144;
inline constexpr int64_t kMaxConcurrency = 8;
// Above this context length only one sequence fits.
inline constexpr int64_t kSingleStreamContextThreshold = 65536;

}  // namespace dsx::config
