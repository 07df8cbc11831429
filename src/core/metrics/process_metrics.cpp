/*
 * Reads the process's figures afresh on each collection and returns them as metric families. Each
 * reader answers an optional, and add drops the family when it is empty, so one unreadable source
 * does not hold back the others. CPU time and the descriptor limit come from system calls, the
 * rest from /proc. No state is kept between collections.
 */
#include "core/metrics/process_metrics.hpp"

#include <sys/resource.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace dsx::metrics {

namespace {

// The fields of /proc/self/stat after the command name (which may hold spaces), from field 3.
std::vector<std::string> statFields() {
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (!std::getline(in, line)) return {};
  // The command name may hold ')' itself, so the last one ends it. What follows starts at field 3,
  // so field n is at index n - 3.
  auto close = line.rfind(')');
  if (close == std::string::npos) return {};
  std::istringstream rest(line.substr(close + 1));
  std::vector<std::string> fields;
  for (std::string f; rest >> f;)
    fields.push_back(f);
  return fields;
}

// The system's boot time in seconds since the epoch (the "btime" line of /proc/stat).
std::optional<double> bootTime() {
  std::ifstream in("/proc/stat");
  // Reads the first word of each line and skips the rest until the wanted key turns up.
  for (std::string key; in >> key;) {
    if (key == "btime") {
      double seconds = 0;
      if (in >> seconds) return seconds;
      return std::nullopt;
    }
    in.ignore(std::numeric_limits<std::streamsize>::max(), '\n');
  }
  return std::nullopt;
}

std::optional<double> residentBytes() {
  std::ifstream in("/proc/self/statm");
  double size = 0, resident = 0;
  // statm counts in pages: the total size is read only to reach the resident count after it. 500
  // resident pages of 4096 bytes give 2048000.
  if (!(in >> size >> resident)) return std::nullopt;
  return resident * static_cast<double>(::sysconf(_SC_PAGESIZE));
}

std::optional<double> openDescriptors() {
  std::error_code ec;
  double n = 0;
  // The error_code forms keep a failure from throwing. An iterator that fails becomes the end
  // iterator, so only ec tells a broken walk from a finished one, and a partial count is dropped
  // below.
  for (std::filesystem::directory_iterator it("/proc/self/fd", ec), end; !ec && it != end;
       it.increment(ec))
    ++n;
  if (ec) return std::nullopt;
  return n;
}

// One family of one unlabelled series, when its value could be read.
void add(std::vector<prometheus::MetricFamily>& out, std::string name, std::string help,
         std::optional<double> value, prometheus::MetricType type = prometheus::MetricType::Gauge) {
  // A missing family tells the reader that the figure is unknown; a zero would look like a
  // measurement.
  if (!value) return;
  prometheus::ClientMetric m;
  // The value must go into the member that matches the type, since that is the one a serializer
  // reads.
  if (type == prometheus::MetricType::Counter) {
    m.counter.value = *value;
  } else {
    m.gauge.value = *value;
  }
  out.push_back({std::move(name), std::move(help), type, {std::move(m)}});
}

}  // namespace

std::vector<prometheus::MetricFamily> ProcessCollector::Collect() const {
  std::vector<prometheus::MetricFamily> out;
  rusage usage{};
  std::optional<double> cpu;
  if (::getrusage(RUSAGE_SELF, &usage) == 0) {
    // 2 s and 500000 us make 2.5; user and system time are added.
    auto seconds = [](const timeval& t) { return t.tv_sec + t.tv_usec / 1e6; };
    cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
  }
  add(out, "process_cpu_seconds_total", "Total user and system CPU time spent in seconds.", cpu,
      prometheus::MetricType::Counter);
  add(out, "process_resident_memory_bytes", "Resident memory size in bytes.", residentBytes());
  add(out, "process_open_fds", "Number of open file descriptors.", openDescriptors());
  rlimit files{};
  std::optional<double> maxFiles;
  // rlim_cur is the soft limit, the one the kernel enforces. Unlimited has no number to report, so
  // the family is left out.
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    maxFiles = static_cast<double>(files.rlim_cur);
  }
  add(out, "process_max_fds", "Maximum number of open file descriptors.", maxFiles);

  // Field 22 of /proc/self/stat: the start time in clock ticks after boot.
  std::optional<double> start;
  auto fields = statFields();
  auto boot = bootTime();
  // Field 22 is at index 19, so at least 20 fields are needed.
  if (fields.size() > 19 && boot) {
    try {
      // Ticks become seconds and are added to the boot time: boot at 1000 and 250 ticks at 100 per
      // second give 1002.5. stod throws on text that is no number, and start then stays empty.
      start = *boot + std::stod(fields[19]) / static_cast<double>(::sysconf(_SC_CLK_TCK));
    } catch (const std::exception&) {
    }
  }
  add(out, "process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
      start);
  return out;
}

}  // namespace dsx::metrics
