// The runtime's memory model and its batching rule, shared by the cache profile check, the
// service settings and the memory assessment.
#pragma once

#include <cstdint>

namespace dsx::config {

// Tokens the runtime batches per step: 16384 up to the maximum context length, 4096 above.
// The concurrency does not change it.
int64_t BatchedTokensForKAndContext(int64_t concurrency, int64_t contextLength);

// Unified memory the model needs at context length L: 78 GiB at 65000 tokens plus 85000 bytes
// per further token, up to the maximum context length; 0 (no estimate) outside that range.
int64_t EstimatedRuntimeMemoryBytes(int64_t contextLength);

// Room the runtime needs on top of the model estimate while it starts (the catalog's safe
// reserve).
inline constexpr int64_t StartupHeadroomBytes = int64_t{2} << 30;

}  // namespace dsx::config
