// Histogram: observations counted into fixed buckets, with their sum, recorded without a lock;
// HistogramFamily: its labelled series, collected for prometheus-cpp's serializer.
//
// prometheus-cpp has histograms of its own, but its Observe takes a lock per series (to keep a
// scrape's count and sum together), and the service observes a duration on every request and
// every host call. Here an observation is one atomic increment of its bucket and one atomic
// addition to the sum; a scrape that runs meanwhile may see a bucket count and a sum that differ
// by the observations in flight, and the count it writes is always the sum of the buckets read.
//
// The buckets are given by their ascending upper bounds (inclusive, as Prometheus reads "le");
// a last bucket takes everything above them.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dsx::metrics {

class Histogram {
 public:
  // bounds: ascending, finite.
  explicit Histogram(std::vector<double> bounds);

  void observe(double value);
  void observe(std::chrono::steady_clock::duration d) {
    observe(std::chrono::duration<double>(d).count());
  }

  // The count of each bucket (bounds.size() + 1), not cumulated, and the sum.
  std::vector<uint64_t> counts() const;
  double sum() const { return sum_.load(std::memory_order_relaxed); }

  // This series as the library collects one: cumulative buckets, the last one "+Inf".
  prometheus::ClientMetric collect() const;

 private:
  const std::vector<double> bounds_;
  std::unique_ptr<std::atomic<uint64_t>[]> counts_;
  std::atomic<double> sum_{0};
};

// The series of one histogram, one per set of label values. A series is made on the first call
// of with() for its values, under the family's lock, and lives as long as the family, so callers
// resolve the series they record into once and then record through the reference without a lock.
class HistogramFamily final : public prometheus::Collectable {
 public:
  // Throws std::invalid_argument for a name or a label name Prometheus does not accept, or
  // bounds that do not ascend.
  HistogramFamily(std::string name, std::string help, std::vector<std::string> labelNames,
                  std::vector<double> bounds);

  // The series of these label values, one per label name in order (throws
  // std::invalid_argument for a different number).
  Histogram& with(std::span<const std::string_view> values);
  Histogram& with(std::initializer_list<std::string_view> values) {
    return with(std::span<const std::string_view>(values.begin(), values.size()));
  }

  // The family with its series in the order of their label values, each series' labels in the
  // order of the label names; nothing while it has no series (as the library's families).
  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  const std::string name_;
  const std::string help_;
  const std::vector<std::string> labelNames_;
  const std::vector<double> bounds_;
  mutable std::mutex mu_;  // guards series_ (the map, not the series)
  std::map<std::vector<std::string>, std::unique_ptr<Histogram>> series_;
};

}  // namespace dsx::metrics
