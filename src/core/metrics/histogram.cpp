/*
 * Counts observations into buckets with relaxed atomics and turns them into prometheus-cpp metrics
 * when collected. A family's with finds or makes a series under a mutex; observe then works on
 * that series without the mutex, and Collect holds it only to walk the map. Buckets are stored
 * separately and summed up on reading, so an observation touches just one of them.
 */
#include "core/metrics/histogram.hpp"

#include <prometheus/check_names.h>

#include <algorithm>
#include <limits>
#include <stdexcept>

namespace dsx::metrics {

// counts_ is sized from bounds_, not from the parameter, which has been moved from by then; this
// relies on bounds_ being declared before counts_.
Histogram::Histogram(std::vector<double> bounds)
    : bounds_(std::move(bounds)), counts_(new std::atomic<uint64_t>[bounds_.size() + 1]) {
  for (size_t i = 0; i <= bounds_.size(); ++i)
    counts_[i].store(0, std::memory_order_relaxed);
}

void Histogram::observe(double value) {
  // The first bound not below the value; past the end (also for NaN) is the last bucket.
  size_t i = std::lower_bound(bounds_.begin(), bounds_.end(), value) - bounds_.begin();
  // With bounds 0.1 and 0.5, the value 0.1 goes to bucket 0, 0.3 to 1 and 0.7 to 2. NaN compares
  // false with every bound, so the search answers 0 and this test moves it to the last bucket.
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

prometheus::ClientMetric Histogram::collect() const {
  prometheus::ClientMetric m;
  m.histogram.sample_sum = sum();
  uint64_t cumulative = 0;
  for (size_t i = 0; i <= bounds_.size(); ++i) {
    // Stored counts 2, 3, 1 are written as 2, 5, 6, and the total is 6. Taking the total from this
    // same pass keeps it equal to the "+Inf" bucket while others record.
    cumulative += counts_[i].load(std::memory_order_relaxed);
    m.histogram.bucket.push_back(
        {cumulative, i < bounds_.size() ? bounds_[i] : std::numeric_limits<double>::infinity()});
  }
  m.histogram.sample_count = cumulative;
  return m;
}

HistogramFamily::HistogramFamily(std::string name, std::string help,
                                 std::vector<std::string> labelNames, std::vector<double> bounds)
    : name_(std::move(name)),
      help_(std::move(help)),
      labelNames_(std::move(labelNames)),
      bounds_(std::move(bounds)) {
  if (!prometheus::CheckMetricName(name_)) {
    throw std::invalid_argument("metric " + name_ + ": invalid name");
  }
  for (const auto& label : labelNames_) {
    // "le" is taken by the bucket bound in the written histogram, so a series label of that name
    // would clash with it.
    if (!prometheus::CheckLabelName(label) || label == "le") {
      throw std::invalid_argument("metric " + name_ + ": invalid label name " + label);
    }
  }
  // greater_equal also rejects equal neighbours: 1, 1 fails as 2, 1 does. No bounds at all pass,
  // leaving the one bucket for everything.
  if (std::adjacent_find(bounds_.begin(), bounds_.end(), std::greater_equal<>()) != bounds_.end()) {
    throw std::invalid_argument("metric " + name_ + ": bucket bounds must ascend");
  }
}

Histogram& HistogramFamily::with(std::span<const std::string_view> values) {
  if (values.size() != labelNames_.size()) {
    throw std::invalid_argument("metric " + name_ + ": wrong number of label values");
  }
  std::vector<std::string> key(values.begin(), values.end());
  std::lock_guard lock(mu_);
  auto& slot = series_[std::move(key)];
  // A new key gives a null slot, filled here under the lock, so two first calls for the same
  // values share one series.
  if (!slot) slot = std::make_unique<Histogram>(bounds_);
  return *slot;
}

std::vector<prometheus::MetricFamily> HistogramFamily::Collect() const {
  prometheus::MetricFamily family{name_, help_, prometheus::MetricType::Histogram, {}};
  std::lock_guard lock(mu_);
  if (series_.empty()) return {};
  for (const auto& [values, series] : series_) {
    prometheus::ClientMetric& m = family.metric.emplace_back(series->collect());
    for (size_t i = 0; i < values.size(); ++i)
      m.label.push_back({labelNames_[i], values[i]});
  }
  return {std::move(family)};
}

}  // namespace dsx::metrics
