/*
 * Numbers snapshots of the records text and writes them to disk one at a time, passing over those
 * that a newer write has overtaken.
 */
#include "dsx/records/records_file_writer.hpp"

#include <chrono>

#include "core/atomic_file.hpp"
#include "core/log.hpp"
#include "dsx/metrics/service_metrics.hpp"

namespace dsx {

RecordsFileWriter::RecordsFileWriter(std::string path) : path_(std::move(path)) {}

RecordsFileWriter::Snapshot RecordsFileWriter::take(std::string text) {
  // The first snapshot gets 1, above the 0 that written_ starts from, so it is not skipped.
  return {taken_.fetch_add(1) + 1, std::move(text)};
}

Status RecordsFileWriter::write(const Snapshot& snapshot) {
  // Resolved once: every write records into the same two series.
  static metrics::Histogram& seconds = serviceMetrics().recordsWriteSeconds.with({});
  static prometheus::Counter& errors = serviceMetrics().recordsWriteErrors.with({});

  std::lock_guard lock(mu_);
  // If 5 was written first, 4 returns success here without touching the disk.
  if (snapshot.number <= written_) return {};
  const auto start = std::chrono::steady_clock::now();
  auto written = writeFileAtomically(path_, snapshot.text);
  seconds.observe(std::chrono::steady_clock::now() - start);
  if (!written) {
    errors.Increment();
    logLine("write deployment records: " + written.error().text());
    return written;
  }
  // Set only after success, so a failed snapshot can be written again under the same number.
  written_ = snapshot.number;
  return {};
}

}  // namespace dsx
