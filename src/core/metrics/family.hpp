// Family: one metric (a name, its help and its label names) and its series, one per set of
// label values.
//
// A series is created on the first call of with() for its label values and lives as long as the
// family; the reference with() answers stays valid, so callers resolve the series they record
// into once (at start, or the first time a label set occurs) and record through the reference
// without any lock. with() and the scrape take the family's lock; recording never does.
//
// Label values must be fixed short names of the service (a step, a route pattern, an outcome),
// never user ids, record ids or raw paths: each distinct value is a series kept for good.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "core/metrics/text_format.hpp"

namespace dsx::metrics {

// What the registry writes: one family.
class Collector {
 public:
  virtual ~Collector() = default;
  virtual void write(TextWriter& out) const = 0;
};

template <class Series>
class Family final : public Collector {
 public:
  Family(std::string name, std::string help, std::vector<std::string> labelNames,
         typename Series::Options options = {})
      : name_(std::move(name)),
        help_(std::move(help)),
        labelNames_(std::move(labelNames)),
        options_(std::move(options)) {}

  const std::string& name() const { return name_; }

  // The series of these label values, one per label name in order (throws std::invalid_argument
  // for a different number).
  Series& with(std::span<const std::string_view> values) {
    if (values.size() != labelNames_.size()) {
      throw std::invalid_argument("metric " + name_ + ": wrong number of label values");
    }
    std::vector<std::string> key(values.begin(), values.end());
    std::lock_guard lock(mu_);
    auto& slot = series_[std::move(key)];
    if (!slot) slot = std::make_unique<Series>(options_);
    return *slot;
  }
  Series& with(std::initializer_list<std::string_view> values) {
    return with(std::span<const std::string_view>(values.begin(), values.size()));
  }

  // Every series in the order of its label values.
  void write(TextWriter& out) const override {
    out.family(name_, Series::kType, help_);
    std::lock_guard lock(mu_);
    std::vector<Label> labels(labelNames_.size());
    for (const auto& [values, series] : series_) {
      for (size_t i = 0; i < values.size(); ++i)
        labels[i] = Label{labelNames_[i], values[i]};
      series->write(out, name_, labels);
    }
  }

 private:
  const std::string name_;
  const std::string help_;
  const std::vector<std::string> labelNames_;
  const typename Series::Options options_;
  mutable std::mutex mu_;  // guards series_ (the map, not the series)
  std::map<std::vector<std::string>, std::unique_ptr<Series>> series_;
};

}  // namespace dsx::metrics
