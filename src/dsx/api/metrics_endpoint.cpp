/*
 * Renders the service's figures as Prometheus text when scraped. Deployment and handler thread
 * families are built here from current counts, then joined with those that the service metrics and
 * the process collector supply, and serialized together. Nothing is kept between scrapes in this
 * code.
 */
#include "dsx/api/metrics_endpoint.hpp"

#include <prometheus/metric_family.h>
#include <prometheus/text_serializer.h>

#include <algorithm>
#include <array>
#include <string>
#include <vector>

#include "core/metrics/process_metrics.hpp"
#include "dsx/metrics/service_metrics.hpp"
#include "dsx/records/record.hpp"
#include "http/handler_pool.hpp"

namespace dsx::api {

namespace {

constexpr std::string_view kTextContentType = "text/plain; version=0.0.4; charset=utf-8";

// A status in this list has its own series; one missing from it is counted under "other". The
// array size must grow with the list.
constexpr std::array<std::string_view, 7> kStatuses = {
    kStatusQueued, kStatusDeploying, kStatusStarting, kStatusSucceeded,
    kStatusFailed, kStatusCanceled,  kStatusStopped};

// A gauge family counted at scrape time: one series per value of its one label.
struct GaugeFamily {
  prometheus::MetricFamily family;
  std::string label;
  // Each call appends a series, so a value added twice would give two series with the same label.
  void add(std::string_view value, double n) {
    prometheus::ClientMetric& m = family.metric.emplace_back();
    m.label.push_back({label, std::string(value)});
    m.gauge.value = n;
  }
};

// A key with no entry counts as 0, so its series stays present instead of vanishing when the last
// such record goes. The map must accept a string_view in find.
template <class Counts>
double countOf(const Counts& counts, std::string_view key) {
  auto it = counts.find(key);
  return it != counts.end() ? static_cast<double>(it->second) : 0;
}

prometheus::MetricFamily deploymentsByStatus(const Deployments& deployments) {
  auto counts = deployments.countByStatus();
  GaugeFamily g{
      {"vela_dsx_deployments", "Deployment records by status.", prometheus::MetricType::Gauge, {}},
      "status"};
  double other = 0;
  // Sums what the fixed list does not name, so no record is lost from the total. With counts of
  // queued 2 and an unlisted status 3, the output is queued 2, the six other listed statuses 0 and
  // other 3.
  for (const auto& [status, n] : counts) {
    if (std::find(kStatuses.begin(), kStatuses.end(), status) == kStatuses.end()) other += n;
  }
  for (auto status : kStatuses)
    g.add(status, countOf(counts, status));
  g.add("other", other);
  // A member of a local is not moved implicitly on return; without std::move the family and its
  // series would be copied.
  return std::move(g.family);
}

prometheus::MetricFamily serviceStates(const Deployments& deployments) {
  auto counts = deployments.countByServiceState();
  GaugeFamily g{{"vela_dsx_service_state",
                 "Succeeded deployment records by whether their model service runs on the pod.",
                 prometheus::MetricType::Gauge,
                 {}},
                "state"};
  // The states are written in this fixed order, with 0 for one that has no records.
  for (auto state : {kServiceRunning, kServiceNotRunning, kServiceUnknown})
    g.add(state, countOf(counts, state));
  return std::move(g.family);
}

// The transport's handler threads: how many there are now and how many were ever started (a
// count that grows with the requests would mean they are not kept for the next one).
std::vector<prometheus::MetricFamily> handlerThreads() {
  const auto figures = http::HandlerPool::inProcess();
  prometheus::MetricFamily now{"vela_dsx_http_handler_threads",
                               "Threads that run request handlers, busy or idle.",
                               prometheus::MetricType::Gauge,
                               {}};
  // This family has one series without labels, so GaugeFamily, which always adds a label, is not
  // used.
  now.metric.emplace_back().gauge.value = static_cast<double>(figures.threads);
  prometheus::MetricFamily started{"vela_dsx_http_handler_threads_started_total",
                                   "Threads started to run request handlers.",
                                   prometheus::MetricType::Counter,
                                   {}};
  // A counter's value goes in the counter member, not gauge, to match the family's declared type.
  started.metric.emplace_back().counter.value = static_cast<double>(figures.started);
  return {std::move(now), std::move(started)};
}

}  // namespace

http::Handler metricsEndpoint(const Deployments& deployments) {
  return [&deployments](http::Request&, http::Response& res) {
    std::vector<prometheus::MetricFamily> families = {deploymentsByStatus(deployments),
                                                      serviceStates(deployments)};
    for (auto& f : serviceMetrics().collect())
      families.push_back(std::move(f));
    for (auto& f : handlerThreads())
      families.push_back(std::move(f));
    for (auto& f : metrics::ProcessCollector().Collect())
      families.push_back(std::move(f));
    res.result(http::Status::ok);
    res.set(http::Field::content_type, kTextContentType);
    // The body is written last, once all families have been gathered.
    res.body() = prometheus::TextSerializer().Serialize(families);
  };
}

}  // namespace dsx::api
