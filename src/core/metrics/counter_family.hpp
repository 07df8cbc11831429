// CounterFamily: a prometheus-cpp counter family (prometheus::Family<prometheus::Counter>) whose
// series are named by their label values, in the order of the family's label names.
//
// The library makes and keeps the series, counts (an atomic addition per increment) and collects
// them; it gives a series' labels sorted by name and the series in no set order. Collect gives
// them back as the service declares the family: labels in the order of its label names, series
// in the order of their label values.
//
// with() takes the library family's lock: callers resolve the series they record into once (at
// start, or the first time a label set occurs) and record through the reference, which stays
// valid for the family's life. Label values must be fixed short names of the service (a step, a
// route pattern, an outcome), never user ids, record ids or raw paths: each distinct value is a
// series kept for good.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/counter.h>
#include <prometheus/family.h>
#include <prometheus/metric_family.h>

#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace dsx::metrics {

class CounterFamily final : public prometheus::Collectable {
 public:
  // The library throws std::invalid_argument for a name Prometheus does not accept, and checks
  // the label names as series are made.
  CounterFamily(std::string name, std::string help, std::vector<std::string> labelNames);

  // The series of these label values, one per label name in order (throws
  // std::invalid_argument for a different number).
  prometheus::Counter& with(std::span<const std::string_view> values);
  prometheus::Counter& with(std::initializer_list<std::string_view> values) {
    return with(std::span<const std::string_view>(values.begin(), values.size()));
  }

  std::vector<prometheus::MetricFamily> Collect() const override;

 private:
  const std::vector<std::string> labelNames_;
  prometheus::Family<prometheus::Counter> family_;
};

}  // namespace dsx::metrics
