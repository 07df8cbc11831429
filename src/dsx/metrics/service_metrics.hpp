// ServiceMetrics: the metric families of the service, one set for the whole process.
//
// Like the process log, the figures belong to the process, not to one Server: the parts that
// record them (the host bridge, the records file, the runs, the route table) reach them through
// serviceMetrics() without having them handed down. The counters are prometheus-cpp's, the
// histograms our own lock-free ones (core/metrics/histogram.hpp). Recording is lock-free: the
// series that a hot path records into are resolved once (series_grid.hpp, series_index.hpp), and
// each recording is one or two atomic operations.
//
// What is not counted here but computed at scrape time: the deployments by status and the
// service states (metrics_endpoint.hpp), and the process figures (process_metrics.hpp).
#pragma once

#include <array>
#include <string_view>
#include <vector>

#include <prometheus/counter.h>
#include <prometheus/metric_family.h>

#include "core/metrics/counter_family.hpp"
#include "core/metrics/histogram.hpp"
#include "core/metrics/series_grid.hpp"

namespace dsx {

// The fixed label values of the deployment metrics.
inline constexpr std::string_view kRunKindDeploy = "deploy";
inline constexpr std::string_view kRunKindRestart = "restart";

inline constexpr std::string_view kOutcomeSucceeded = "succeeded";
inline constexpr std::string_view kOutcomeFailed = "failed";
inline constexpr std::string_view kOutcomeCanceled = "canceled";
inline constexpr std::string_view kOutcomeInterrupted = "interrupted";

// The steps of a run whose durations are measured, in the order a deployment runs them.
inline constexpr std::string_view kStepDownload = "download";
inline constexpr std::string_view kStepVerify = "verify";
inline constexpr std::string_view kStepTransfer = "transfer";
inline constexpr std::string_view kStepImage = "image";
inline constexpr std::string_view kStepCache = "cache";
inline constexpr std::string_view kStepMemory = "memory";
inline constexpr std::string_view kStepStartup = "startup";
inline constexpr std::string_view kStepHealth = "health";

inline constexpr std::array<std::string_view, 2> kRunKinds = {kRunKindDeploy, kRunKindRestart};
inline constexpr std::array<std::string_view, 4> kRunOutcomes = {
    kOutcomeSucceeded, kOutcomeFailed, kOutcomeCanceled, kOutcomeInterrupted};
inline constexpr std::array<std::string_view, 8> kSteps = {
    kStepDownload, kStepVerify, kStepTransfer, kStepImage,
    kStepCache,    kStepMemory, kStepStartup,  kStepHealth};
inline constexpr std::array<std::string_view, 3> kStepOutcomes = {kOutcomeSucceeded, kOutcomeFailed,
                                                                  kOutcomeCanceled};

struct ServiceMetrics {
  ServiceMetrics();

  // Every family with its series, in the order declared here.
  std::vector<prometheus::MetricFamily> collect() const;

  metrics::HistogramFamily stepSeconds;          // step, outcome
  metrics::CounterFamily runs;                   // kind, outcome
  metrics::CounterFamily transferBytes;          // no labels
  metrics::CounterFamily hostRequests;           // call, outcome
  metrics::HistogramFamily hostSeconds;          // call
  metrics::CounterFamily httpRequests;           // route, method, code
  metrics::HistogramFamily httpSeconds;          // route, method, code
  metrics::HistogramFamily recordsWriteSeconds;  // no labels
  metrics::CounterFamily recordsWriteErrors;     // no labels

  // The run and step series of every kind, step and outcome, made at once (so that rates and
  // sums over them are defined before the first run ends) and found without a lock.
  const metrics::SeriesGrid<prometheus::Counter, kRunKinds.size(), kRunOutcomes.size()> runSeries;
  const metrics::SeriesGrid<metrics::Histogram, kSteps.size(), kStepOutcomes.size()> stepSeries;
};

// The process's metrics, made on first use.
ServiceMetrics& serviceMetrics();

}  // namespace dsx
