#include "dsx/artifacts/artifact_progress.hpp"

#include <limits>

namespace dsx {

int64_t percentOf(int64_t done, int64_t total) {
  if (total <= 0 || done <= 0) return 0;
  if (done >= total) return 100;
  int64_t scaled = 0;
  if (!__builtin_mul_overflow(done, int64_t{100}, &scaled)) return scaled / total;
  // 0 < done < total: add done a hundred times modulo total, counting the wraps. Each sum stays
  // below 2 × total, which fits an unsigned 64-bit value.
  uint64_t rest = 0;
  int64_t wraps = 0;
  for (int i = 0; i < 100; ++i) {
    rest += static_cast<uint64_t>(done);
    if (rest >= static_cast<uint64_t>(total)) {
      rest -= static_cast<uint64_t>(total);
      ++wraps;
    }
  }
  return wraps;
}

int64_t bytesAtPercent(int64_t percent, int64_t total) {
  int64_t scaled = 0;
  if (!__builtin_mul_overflow(percent, total, &scaled)) return scaled / 100;
  // percent × total / 100 = percent × (total / 100) + percent × (total % 100) / 100.
  int64_t whole = 0, part = 0, sum = 0;
  if (!__builtin_mul_overflow(percent, total / 100, &whole) &&
      !__builtin_mul_overflow(percent, total % 100, &part) &&
      !__builtin_add_overflow(whole, part / 100, &sum)) {
    return sum;
  }
  bool negative = (percent < 0) != (total < 0);
  return negative ? std::numeric_limits<int64_t>::min() : std::numeric_limits<int64_t>::max();
}

}  // namespace dsx
