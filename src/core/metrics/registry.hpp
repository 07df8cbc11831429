// Registry: the families of one process, written in the order they were added.
//
// Families are added when the process starts (or a component is first used) and never removed;
// the references the registry answers stay valid for its life.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "core/metrics/counter.hpp"
#include "core/metrics/family.hpp"
#include "core/metrics/histogram.hpp"
#include "core/metrics/text_format.hpp"

namespace dsx::metrics {

class Registry {
 public:
  // A new counter family; its name should end in "_total".
  Family<Counter>& counter(std::string name, std::string help,
                           std::vector<std::string> labelNames = {});
  // A new histogram family with these bucket bounds (ascending).
  Family<Histogram>& histogram(std::string name, std::string help,
                               std::vector<std::string> labelNames, std::vector<double> bounds);

  // Every family with all its series.
  void write(TextWriter& out) const;

 private:
  template <class F>
  F& add(std::unique_ptr<F> family);

  mutable std::mutex mu_;  // guards families_ (the list, not the families)
  std::vector<std::unique_ptr<Collector>> families_;
};

}  // namespace dsx::metrics
