// Counter: a count that only goes up (requests, bytes, runs), recorded without a lock.
#pragma once

#include <atomic>
#include <cstdint>
#include <span>
#include <string_view>

#include "core/metrics/text_format.hpp"

namespace dsx::metrics {

class Counter {
 public:
  struct Options {};
  explicit Counter(const Options& = {}) {}

  void inc(uint64_t n = 1) { value_.fetch_add(n, std::memory_order_relaxed); }
  uint64_t value() const { return value_.load(std::memory_order_relaxed); }

  static constexpr std::string_view kType = "counter";
  void write(TextWriter& out, std::string_view name, std::span<const Label> labels) const {
    out.sample(name, labels, value());
  }

 private:
  std::atomic<uint64_t> value_{0};
};

}  // namespace dsx::metrics
