// Histogram: observations counted into fixed buckets, with their sum, recorded without a lock.
//
// The buckets are given by their ascending upper bounds (inclusive, as Prometheus reads "le");
// a last bucket takes everything above them. An observation is one atomic increment of its
// bucket and one atomic addition to the sum. A scrape that runs while observations are made may
// see a bucket count and a sum that differ by the observations in flight; the count it writes is
// always the sum of the buckets it read.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <vector>

#include "core/metrics/text_format.hpp"

namespace dsx::metrics {

class Histogram {
 public:
  struct Options {
    std::vector<double> bounds;  // ascending, finite
  };
  explicit Histogram(const Options& options);

  void observe(double value);
  void observe(std::chrono::steady_clock::duration d) {
    observe(std::chrono::duration<double>(d).count());
  }

  const std::vector<double>& bounds() const { return bounds_; }
  // The count of each bucket (bounds().size() + 1), not cumulated, and the sum.
  std::vector<uint64_t> counts() const;
  double sum() const { return sum_.load(std::memory_order_relaxed); }

  static constexpr std::string_view kType = "histogram";
  void write(TextWriter& out, std::string_view name, std::span<const Label> labels) const;

 private:
  std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

}  // namespace dsx::metrics
