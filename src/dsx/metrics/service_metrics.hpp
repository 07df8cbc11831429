// ServiceMetrics: the metric families of the service, one set for the whole process.
//
// Like the process log, the figures belong to the process, not to one Server: the parts that
// record them (the host bridge, the records file, the runs, the route table) reach them through
// serviceMetrics() without having them handed down. Recording is lock-free: the series that a
// hot path records into are resolved once (series_index.hpp, family.hpp), and each recording is
// one or two atomic operations.
//
// What is not counted here but computed at scrape time: the deployments by status
// (metrics_endpoint.hpp) and the process figures (process_metrics.hpp).
#pragma once

#include <array>
#include <string_view>

#include "core/metrics/registry.hpp"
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

  metrics::Registry registry;
  metrics::Family<metrics::Histogram>& stepSeconds;          // step, outcome
  metrics::Family<metrics::Counter>& runs;                   // kind, outcome
  metrics::Family<metrics::Counter>& transferBytes;          // no labels
  metrics::Family<metrics::Counter>& hostRequests;           // call, outcome
  metrics::Family<metrics::Histogram>& hostSeconds;          // call
  metrics::Family<metrics::Counter>& httpRequests;           // route, method, code
  metrics::Family<metrics::Histogram>& httpSeconds;          // route, method, code
  metrics::Family<metrics::Histogram>& recordsWriteSeconds;  // no labels
  metrics::Family<metrics::Counter>& recordsWriteErrors;     // no labels

  // The run and step series of every kind, step and outcome, made at once (so that rates and
  // sums over them are defined before the first run ends) and found without a lock.
  const metrics::SeriesGrid<metrics::Counter, kRunKinds.size(), kRunOutcomes.size()> runSeries;
  const metrics::SeriesGrid<metrics::Histogram, kSteps.size(), kStepOutcomes.size()> stepSeries;
};

// The process's metrics, made on first use.
ServiceMetrics& serviceMetrics();

}  // namespace dsx
