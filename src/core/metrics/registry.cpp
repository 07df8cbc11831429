/*
 * Owns the families through one list and writes them in that order. counter and histogram build a
 * family and pass it to add, which appends it under the mutex that write also holds.
 */
#include "core/metrics/registry.hpp"

namespace dsx::metrics {

template <class F>
F& Registry::add(std::unique_ptr<F> family) {
  // Taken before the move, which leaves family null. The object is on the heap, so the reference
  // survives growth of the vector.
  F& added = *family;
  std::lock_guard lock(mu_);
  families_.push_back(std::move(family));
  return added;
}

Family<Counter>& Registry::counter(std::string name, std::string help,
                                   std::vector<std::string> labelNames) {
  return add(
      std::make_unique<Family<Counter>>(std::move(name), std::move(help), std::move(labelNames)));
}

Family<Histogram>& Registry::histogram(std::string name, std::string help,
                                       std::vector<std::string> labelNames,
                                       std::vector<double> bounds) {
  return add(std::make_unique<Family<Histogram>>(std::move(name), std::move(help),
                                                 std::move(labelNames),
                                                 Histogram::Options{std::move(bounds)}));
}

void Registry::write(TextWriter& out) const {
  std::lock_guard lock(mu_);
  for (const auto& f : families_)
    f->write(out);
}

}  // namespace dsx::metrics
