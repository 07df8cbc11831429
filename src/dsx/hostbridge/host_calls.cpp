/*
 * Maps each host call to a fixed metric name and records its outcome and duration. hostCallName
 * finds the name by comparing method and path with kOperations, and recordHostCall uses that name
 * to look up series resolved beforehand in a CallTable. Whatever fits no operation is gathered
 * under "other", which keeps the set of label values bounded.
 */
#include "dsx/hostbridge/host_calls.hpp"

#include <array>
#include <map>
#include <string>
#include <vector>

#include "core/metrics/histogram.hpp"
#include "core/strings.hpp"
#include "dsx/metrics/service_metrics.hpp"

namespace dsx {

namespace {

// No path fits two patterns of the same method in the table below, so its order does not matter
// now. A new pattern with "*" beside a fixed word could change that, because the first match wins.
struct HostOperation {
  std::string_view method;
  std::string_view pattern;  // path elements; "*" stands for one element
  std::string_view name;
};

// Every operation of the host bridge this service calls.
constexpr std::array<HostOperation, 19> kOperations = {{
    {"GET", "capabilities", "capabilities"},
    {"GET", "devices", "devices"},
    {"GET", "devices/*/resources", "device_resources"},
    {"GET", "devices/*/process/status", "process_status"},
    {"POST", "devices/*/process/stop", "process_stop"},
    {"POST", "devices/*/artifacts/status", "artifact_status"},
    {"POST", "devices/*/artifacts/upload", "artifact_upload"},
    {"POST", "devices/*/images/load", "image_load"},
    {"GET", "devices/*/images/load/*", "image_load_status"},
    {"POST", "devices/*/images/load/*/cancel", "image_load_cancel"},
    {"POST", "devices/*/cache/restore", "cache_restore"},
    {"POST", "devices/*/services/deploy", "service_deploy"},
    {"GET", "devices/*/services/progress", "service_progress"},
    {"POST", "devices/*/services/health", "service_health"},
    {"DELETE", "devices/*/services/*", "service_delete"},
    {"GET", "devices/*/services/*/resources", "service_resources"},
    {"POST", "artifacts/prepare", "artifact_prepare"},
    {"GET", "artifacts/prepare/*", "artifact_prepare_status"},
    {"POST", "artifacts/prepare/*/cancel", "artifact_prepare_cancel"},
}};
constexpr std::string_view kOtherCall = "other";

// outcomeIndex returns positions in this array, so the two must change together.
constexpr std::array<std::string_view, 5> kCallOutcomes = {"ok", "http_error", "timeout",
                                                           "transport_error", "canceled"};

// Whether path's elements match pattern's, element by element.
bool matches(std::string_view pattern, std::string_view path) {
  const auto want = split(pattern, '/');
  const auto have = split(path, '/');
  if (want.size() != have.size()) return false;
  for (size_t i = 0; i < want.size(); ++i) {
    // An empty element does not match even "*", so "devices//resources" is not taken for
    // device_resources.
    if (have[i].empty() || (want[i] != "*" && want[i] != have[i])) return false;
  }
  return true;
}

size_t outcomeIndex(const Result<http::ClientResponse>& result) {
  if (result) return result->is2xx() ? 0 : 1;
  if (result.error().isCanceled()) return 4;
  if (result.error().isDeadlineExceeded()) return 2;
  return 3;
}

// The series of every operation, resolved once.
struct CallSeries {
  std::array<prometheus::Counter*, kCallOutcomes.size()> requests{};
  metrics::Histogram* seconds = nullptr;
};

// Holds one CallSeries per operation plus one for "other". The keys are views of string literals,
// which outlive the table.
class CallTable {
 public:
  CallTable() {
    ServiceMetrics& m = serviceMetrics();
    for (const auto& op : kOperations)
      add(m, op.name);
    add(m, kOtherCall);
  }
  const CallSeries& of(std::string_view call) const {
    auto it = series_.find(call);
    // at() cannot throw here, because the constructor adds kOtherCall.
    return it != series_.end() ? it->second : series_.at(kOtherCall);
  }

 private:
  void add(ServiceMetrics& m, std::string_view call) {
    CallSeries s;
    for (size_t i = 0; i < kCallOutcomes.size(); ++i)
      s.requests[i] = &m.hostRequests.with({call, kCallOutcomes[i]});
    s.seconds = &m.hostSeconds.with({call});
    series_.emplace(call, s);
  }
  std::map<std::string_view, CallSeries, std::less<>> series_;  // read-only once built
};

}  // namespace

std::string_view hostCallName(std::string_view method, std::string_view path) {
  // Without a "?" find gives npos and the whole path is kept. "/devices/A1/resources?x=1" is cut
  // to "devices/A1/resources" and named device_resources.
  path = path.substr(0, path.find('?'));
  // The patterns have no leading "/", and one left on the path would add an empty element and
  // spoil the match.
  while (path.starts_with('/'))
    path.remove_prefix(1);
  for (const auto& op : kOperations) {
    if (op.method == method && matches(op.pattern, path)) return op.name;
  }
  return kOtherCall;
}

void recordHostCall(std::string_view call, const Result<http::ClientResponse>& result,
                    SteadyClock::duration took) {
  // Built on the first call. C++ makes that initialisation thread-safe, and the table is only read
  // afterwards, so no lock is needed.
  static const CallTable table;
  const CallSeries& s = table.of(call);
  s.requests[outcomeIndex(result)]->Increment();
  s.seconds->observe(took);
}

}  // namespace dsx
