/*
 * Keeps counters apart by label values and reports them in a stable order. Callers pass values to
 * with() in the order of labelNames_, and Collect() rearranges its own snapshot into that same
 * order, leaving the live counters untouched.
 */
#include "core/metrics/counter_family.hpp"

#include <algorithm>
#include <stdexcept>

namespace dsx::metrics {

CounterFamily::CounterFamily(std::string name, std::string help,
                             std::vector<std::string> labelNames)
    : labelNames_(std::move(labelNames)), family_(name, help, {}) {}

prometheus::Counter& CounterFamily::with(std::span<const std::string_view> values) {
  // Checked first because the loop below indexes labelNames_ by position.
  if (values.size() != labelNames_.size()) {
    throw std::invalid_argument("metric " + family_.GetName() + ": wrong number of label values");
  }
  prometheus::Labels labels;
  for (size_t i = 0; i < values.size(); ++i)
    labels.emplace(labelNames_[i], values[i]);
  // Add returns the existing counter when these labels were added before.
  return family_.Add(labels);
}

std::vector<prometheus::MetricFamily> CounterFamily::Collect() const {
  auto families = family_.Collect();
  for (auto& family : families) {
    for (auto& series : family.metric) {
      std::vector<prometheus::ClientMetric::Label> ordered;
      ordered.reserve(series.label.size());
      // prometheus::Labels is sorted by name, so labels declared as method, code arrive as code,
      // method; this puts method first again.
      for (const auto& name : labelNames_) {
        auto it = std::find_if(series.label.begin(), series.label.end(),
                               [&name](const auto& l) { return l.name == name; });
        if (it != series.label.end()) ordered.push_back(std::move(*it));
      }
      series.label = std::move(ordered);
    }
    // The names now stand in the same order in every series: this orders by the values.
    std::sort(family.metric.begin(), family.metric.end(),
              [](const auto& a, const auto& b) { return a.label < b.label; });
  }
  return families;
}

}  // namespace dsx::metrics
