// Server: the one object that owns the service's state for the life of the process.
//
// Handlers and background tasks hold a reference to it. Its lock `mu` guards the records, the
// device cache and the writing of the records file; it is never held while calling the host
// bridge. Background tasks are owned by its TaskGroup, which has a lock of its own.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "core/context.hpp"
#include "core/error.hpp"
#include "core/task_group.hpp"
#include "core/token.hpp"
#include "dsx/artifacts/job_canceller.hpp"
#include "dsx/deployments/deployment_state.hpp"
#include "dsx/deployments/deployments.hpp"
#include "dsx/hostbridge/device.hpp"
#include "dsx/hostbridge/host_client.hpp"
#include "dsx/records/store.hpp"
#include "dsx/timings.hpp"
#include "http/message.hpp"
#include "http/router.hpp"

namespace dsx {

class Server : public DeploymentState {
 public:
  ~Server() override;

  // The HTTP handler the process serves: common headers, then the route table.
  http::Handler Handler();
  // Whether the answer to req is made at once without blocking (preflight, redirects, health,
  // the landing page); the transport may then answer it on an I/O thread.
  bool isQuick(const http::Request& req) const;

  // Closes the stop signal, cancels every running background task, waits for them (at most
  // Timings::shutdownGrace; tasks that miss it are named on standard error), and only then
  // writes the records file (a write error is ignored). May be called more than once.
  void Close();

  // The lock over the records, the device cache and the records file:
  // shared for reading, exclusive for a change and the file write that follows it. Never held
  // while calling the host bridge.
  std::shared_mutex& mu() const { return mu_; }
  // The records and their file; the caller holds mu(). A handler that changes records itself
  // holds it exclusively and ends with records().flushLocked().
  RecordStore& records() { return records_; }
  const RecordStore& records() const { return records_; }
  // The API key every record carries: VELA_API_KEY, "pebble" when unset or blank.
  const std::string& apiKey() const { return records_.apiKey(); }

  // The last device list fetched for each user; the caller holds mu().
  std::map<std::string, std::vector<Device>>& devices() { return devices_; }

  // The platform's host bridge, with its three clients.
  HostBridge& host() { return *host_; }
  // How background tasks change a record: takes mu and applies change under the store's rules
  // (RecordStore::updateLocked). False when the record is gone or finished. change runs under
  // mu and must neither take it nor block.
  bool updateRecord(const std::string& id, const RecordChange& change) override;
  // A copy of the live record under a shared lock.
  std::optional<DeploymentRecord> copyRecord(const std::string& id) const override;
  void withRecordsLocked(const std::function<void(RecordStore&)>& edit) override;
  // The pod in the user's last device listing, under a shared lock.
  std::optional<Device> cachedDevice(const std::string& userID,
                                     const std::string& serialNumber) const override;

  const std::string& backendURL() const { return backendURL_; }
  const std::string& dataPath() const { return dataPath_; }
  const Timings& timings() const { return timings_; }
  // Ends when Close is first called.
  const Context& stopped() const { return stop_; }

  // The background tasks (deployment pipelines, restarts), each under its record id. Their
  // contexts end with stopped().
  TaskGroup& tasks() { return *tasks_; }
  // Starts, cancels and tracks the deployment runs (on tasks()).
  Deployments& deployments() { return *deployments_; }

 private:
  friend Result<std::unique_ptr<Server>> NewServer(std::string_view, std::string_view, Timings);
  Server() = default;
  void registerRoutes();

  std::string backendURL_;
  std::string dataPath_;
  Timings timings_;
  std::vector<std::string> allowedOrigins_;
  std::shared_ptr<http::Router> router_;

  mutable std::shared_mutex mu_;
  RecordStore records_;
  std::unique_ptr<HostBridge> host_;
  std::map<std::string, std::vector<Device>> devices_;
  Token artifactMu_;
  // Sends the cancels of abandoned host jobs; declared after host_ so that it is destroyed,
  // joining its requests, before the host bridge they use.
  std::unique_ptr<JobCanceller> canceller_;
  std::unique_ptr<Deployments> deployments_;
  Context stop_;
  CancelFunc closeStop_;
  std::once_flag closeOnce_;
  std::unique_ptr<TaskGroup> tasks_;  // last: its tasks end before the state they use goes
};

// Builds the Server: data directory (given, else HBX_AGENT_DATA_DIR, else the built-in one)
// created with mode 0755; backend URL (given, else the platform default) without trailing "/";
// the records file loaded (its error is returned unchanged).
Result<std::unique_ptr<Server>> NewServer(std::string_view backendURL, std::string_view dataDir,
                                          Timings timings = {});

}  // namespace dsx
