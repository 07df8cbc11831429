// Server: wires the service's parts together for the life of the process and serves them.
//
// It owns the parts (the shared records, the device cache, the host bridge, the task owner of
// the background runs, the canceller of abandoned host jobs, Deployments and the device listing)
// and the route table of the HTTP endpoints; it holds no lock and makes no decision of its own.
// Nothing below it includes this header.
#pragma once

#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/task_group.hpp"
#include "core/token.hpp"
#include "dsx/api/stream_slots.hpp"
#include "dsx/artifacts/job_canceller.hpp"
#include "dsx/deployments/deployments.hpp"
#include "dsx/deployments/devices.hpp"
#include "dsx/hostbridge/device_cache.hpp"
#include "dsx/hostbridge/host_client.hpp"
#include "dsx/hostbridge/pod_questions.hpp"
#include "dsx/memory/memory_releases.hpp"
#include "dsx/pipeline/deployment_state.hpp"
#include "dsx/pipeline/run_figures.hpp"
#include "dsx/records/shared_records.hpp"
#include "dsx/timings.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace dsx {

class Server {
 public:
  ~Server();

  // The HTTP handler the process serves: common headers, then the route table.
  http::Handler Handler();
  // Whether the answer to req is made at once without blocking (preflight, redirects, health,
  // the landing page); the transport may then answer it on an I/O thread.
  bool isQuick(const http::Request& req) const;

  // Closes the stop signal: every run, action and host call under the service's own context ends
  // at once (an action keeps what it wrote and leaves the rest to the next start). For a
  // shutdown, before the transport waits for the handlers still running. Idempotent.
  void StopWork();
  // StopWork, then shuts the deployments down (Deployments::shutdown) within
  // Timings::shutdownGrace, which writes the records file. May be called more than once; each
  // call writes the file again.
  void Close();

  SharedRecords& records() { return *records_; }
  DeviceCache& devices() { return *devices_; }
  Deployments& deployments() { return *deployments_; }
  DeviceListing& deviceListing() { return *listing_; }
  // The state the runs see: the records and the device cache.
  DeploymentState& state() { return *state_; }
  HostBridge& host() { return *host_; }
  // The background tasks (deployment runs, restarts), each under its record id. Their contexts
  // end with stopped().
  TaskGroup& tasks() { return *tasks_; }
  // The API key every record carries: VELA_API_KEY, "pebble" when unset or blank.
  const std::string& apiKey() const { return records_->apiKey(); }

  const std::string& backendURL() const { return backendURL_; }
  const std::string& dataPath() const { return dataPath_; }
  const Timings& timings() const { return timings_; }
  // Ends when Close is first called.
  const Context& stopped() const { return stop_; }

 private:
  friend Result<std::unique_ptr<Server>> NewServer(std::string_view, std::string_view, Timings);
  Server() = default;

  std::string backendURL_;
  std::string dataPath_;
  Timings timings_;
  std::vector<std::string> allowedOrigins_;
  std::unique_ptr<api::StreamSlots> streams_;  // before the router, which refers to it
  std::shared_ptr<http::Router> router_;

  std::unique_ptr<SharedRecords> records_;
  std::unique_ptr<DeviceCache> devices_;
  std::unique_ptr<ServiceState> state_;
  std::unique_ptr<HostBridge> host_;
  Token artifactMu_;
  std::unique_ptr<MemoryReleases> releases_;
  std::unique_ptr<RunFigures> figures_;  // what earlier runs measured of their steps
  // Sends the cancels of abandoned host jobs; declared after host_ so that it is destroyed,
  // joining its requests, before the host bridge they use.
  std::unique_ptr<JobCanceller> canceller_;
  std::unique_ptr<PodQuestions> questions_;
  Context stop_;
  CancelFunc closeStop_;
  std::once_flag closeOnce_;
  std::unique_ptr<Deployments> deployments_;
  std::unique_ptr<DeviceListing> listing_;
  std::unique_ptr<TaskGroup> tasks_;  // last: its tasks end before the parts they use go
};

// Builds the Server: data directory (given, else HBX_AGENT_DATA_DIR, else the built-in one)
// created with mode 0755; backend URL (given, else the platform default) without trailing "/";
// the records file loaded (its error is returned unchanged), records whose work was going when
// the service last stopped ended as interrupted.
Result<std::unique_ptr<Server>> NewServer(std::string_view backendURL, std::string_view dataDir,
                                          Timings timings = {});

}  // namespace dsx
