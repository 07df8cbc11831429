/*
 * Defines the names, labels and bucket bounds of the process's metric families and hands out the
 * single set of them. The constructor makes the families, then the run and step grids over two of
 * them. Recorders reach the set through serviceMetrics(), and collect() flattens the families into
 * one list.
 */
#include "dsx/metrics/service_metrics.hpp"

namespace dsx {

namespace {

// Answers of this service and of the host bridge: from half a millisecond to half a minute
// (and, for the host's long transfers, to hours).
const std::vector<double> kRequestBounds = {0.0005, 0.001, 0.0025, 0.005, 0.01, 0.025, 0.05, 0.1,
                                            0.25,   0.5,   1,      2.5,   5,    10,    30};
const std::vector<double> kHostBounds = {0.005, 0.01, 0.025, 0.05, 0.1, 0.25, 0.5,  1,
                                         2.5,   5,    10,    30,   60,  300,  1800, 7200};
// Steps take from a fraction of a second (files already in place) to hours (a slow download).
const std::vector<double> kStepBounds = {0.1, 0.5, 1,   2.5,  5,    10,   30,   60,
                                         120, 300, 600, 1200, 1800, 3600, 7200, 21600};
// In seconds, from 0.1 ms to 1 s; writes slower than 1 s are not told apart any further.
const std::vector<double> kWriteBounds = {0.0001, 0.00025, 0.0005, 0.001, 0.0025, 0.005,
                                          0.01,   0.025,   0.05,   0.1,   0.25,   1};

}  // namespace

// Members are initialized in the order the header declares them, whatever the order of this list.
// runSeries and stepSeries must stay declared after runs and stepSeconds, or they would be built
// from families that do not exist yet.
ServiceMetrics::ServiceMetrics()
    : stepSeconds("vela_dsx_deployment_step_seconds",
                  "Duration of one step of a deployment or restart run, by step and outcome.",
                  {"step", "outcome"}, kStepBounds),
      runs("vela_dsx_deployment_runs_total",
           "Deployment and restart runs that ended, by kind and outcome.", {"kind", "outcome"}),
      transferBytes("vela_dsx_transfer_bytes_total",
                    "Bytes of model files the service sent to pods.", {}),
      hostRequests("vela_dsx_host_requests_total",
                   "Calls to the host bridge, by operation and outcome.", {"call", "outcome"}),
      hostSeconds("vela_dsx_host_request_seconds",
                  "Duration of calls to the host bridge, by operation.", {"call"}, kHostBounds),
      httpRequests("vela_dsx_http_requests_total",
                   "HTTP requests answered, by route pattern, method and code.",
                   {"route", "method", "code"}),
      httpSeconds(
          "vela_dsx_http_request_seconds",
          "Time from a request's handler start to its answer, by route pattern, method and code.",
          {"route", "method", "code"}, kRequestBounds),
      recordsWriteSeconds("vela_dsx_records_write_seconds",
                          "Duration of one write of the records file.", {}, kWriteBounds),
      recordsWriteErrors("vela_dsx_records_write_errors_total",
                         "Writes of the records file that failed.", {}),
      runSeries(runs, kRunKinds, kRunOutcomes),
      stepSeries(stepSeconds, kSteps, kStepOutcomes) {
  // The families without labels get their one series here, so that it exists before the first
  // transfer, records write or write error.
  transferBytes.with({});
  recordsWriteSeconds.with({});
  recordsWriteErrors.with({});
}

std::vector<prometheus::MetricFamily> ServiceMetrics::collect() const {
  std::vector<prometheus::MetricFamily> out;
  // This list is kept by hand: a family added to the struct is not collected until it is also
  // named here.
  for (const prometheus::Collectable* family :
       std::initializer_list<const prometheus::Collectable*>{
           &stepSeconds, &runs, &transferBytes, &hostRequests, &hostSeconds, &httpRequests,
           &httpSeconds, &recordsWriteSeconds, &recordsWriteErrors}) {
    for (auto& f : family->Collect())
      out.push_back(std::move(f));
  }
  return out;
}

// The language guarantees that concurrent first calls construct the local static once. The first
// call must not come from another file's static initializer, because the bounds above are globals
// of this file and might still be empty then.
ServiceMetrics& serviceMetrics() {
  static ServiceMetrics metrics;
  return metrics;
}

}  // namespace dsx
