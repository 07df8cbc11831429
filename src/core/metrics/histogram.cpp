#include "core/metrics/histogram.hpp"

#include <algorithm>

namespace dsx::metrics {

Histogram::Histogram(const Options& options)
    : bounds_(options.bounds), counts_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i)
    counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::observe(double value) {
  // The first bound not below the value; past the end (also for NaN) is the last bucket.
  size_t i = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  if (i < bounds_.size() && !(value <= bounds_[i])) i = bounds_.size();
  counts_[i].fetch_add(1, std::memory_order_relaxed);
  sum_.fetch_add(value, std::memory_order_relaxed);
}

std::vector<uint64_t> Histogram::counts() const {
  std::vector<uint64_t> out(bounds_.size() + 1);
  for (size_t i = 0; i < out.size(); ++i)
    out[i] = counts_[i].load(std::memory_order_relaxed);
  return out;
}

void Histogram::write(TextWriter& out, std::string_view name, std::span<const Label> labels) const {
  out.histogram(name, labels, bounds_, counts(), sum());
}

}  // namespace dsx::metrics
