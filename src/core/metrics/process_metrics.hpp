// The process's own figures in the names every Prometheus client uses: resident memory, open
// and maximum file descriptors, CPU time and start time, read from /proc at scrape time.
// A figure that cannot be read is left out.
#pragma once

#include "core/metrics/text_format.hpp"

namespace dsx::metrics {

void writeProcessMetrics(TextWriter& out);

}  // namespace dsx::metrics
