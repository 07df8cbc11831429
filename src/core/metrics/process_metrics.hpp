// ProcessCollector: the process's own figures in the names every Prometheus client uses:
// resident memory, open and maximum file descriptors, CPU time and start time, read from /proc
// when collected (prometheus-cpp's core library has no such collector). A figure that cannot be
// read is left out.
#pragma once

#include <prometheus/collectable.h>
#include <prometheus/metric_family.h>

#include <vector>

namespace dsx::metrics {

class ProcessCollector final : public prometheus::Collectable {
 public:
  std::vector<prometheus::MetricFamily> Collect() const override;
};

}  // namespace dsx::metrics
