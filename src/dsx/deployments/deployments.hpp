// Deployments: the one owner of a deployment's life.
//
// Every action on a record goes through here: create, read, rename, cancel, stop, start, delete,
// the Pi Agent configuration, the list, and (through DeploymentRuns) the background runs that
// carry a record. The HTTP endpoints only parse, call one of these and answer its result.
//
// How actions stay out of each other's way:
//   - An action that decides on a pod's records and then calls the host (create, stop, start,
//     delete) holds that pod's lock (PodLocks) from its decision to its last change, and looks at
//     the record again after every host call. A slow host therefore never lets another action
//     act on a state that is about to change.
//   - Runs do not hold the pod's lock. An action that must not overlap a run of the pod (create,
//     start, delete) lets a run that is ending finish first; a cancelled run ends promptly and
//     stops a model service it had started (run_steps.hpp). Cancel marks the record and cancels
//     the run; the record refuses every later change of the run, which then stops.
//   - Record changes go through SharedRecords, whose lock is never held across a host call.
//   - Once an action holds its pod, it carries on under the service's own context, not its
//     caller's: a caller that leaves cannot cut an action short between its record and the
//     host. Stop and delete write what they do to the record before they ask the host, and a
//     pod whose model service is left in doubt (by a failure, a shutdown, a kill) is brought to
//     what its records say by the ServiceReconciler (service_reconciler.hpp).
//
// Shutdown cancels every run and waits for them within the grace. A run cancelled so leaves its
// record as it stands and its work on the host going (HostJobs::leaving); when the service is
// back, resume() takes it up again (interruption.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "core/context.hpp"
#include "core/task_group.hpp"
#include "dsx/artifacts/job_canceller.hpp"
#include "dsx/deployments/action_result.hpp"
#include "dsx/deployments/pod_locks.hpp"
#include "dsx/deployments/runs.hpp"
#include "dsx/deployments/service_liveness.hpp"
#include "dsx/deployments/service_reconciler.hpp"
#include "dsx/hostbridge/device_cache.hpp"
#include "dsx/hostbridge/host_client.hpp"
#include "dsx/hostbridge/pod_questions.hpp"
#include "dsx/memory/assessment.hpp"
#include "dsx/memory/pending_release.hpp"
#include "dsx/records/shared_records.hpp"
#include "dsx/settings/deploy_request.hpp"

namespace dsx {

inline constexpr std::string_view kDeploymentNotFound = "deployment not found";
inline constexpr std::string_view kPodBusyMessage =
    "该算力舱已有部署任务正在进行，请等待完成后再调整参数";
inline constexpr int kMaxDeviceNameCodePoints = 80;

// The body of a start, every member optional; no body means no consent at all.
struct startServiceRequest {
  bool StopExisting = false;   // stop this package's own service found running on the pod
  bool StopProtected = false;  // stop other model services to cover a memory shortfall
  std::vector<std::string> ProtectedProcessIDs;  // the other services the user confirmed

  static constexpr auto jsonFields() {
    using T = startServiceRequest;
    return std::make_tuple(json::field("stopExisting", &T::StopExisting),
                           json::field("stopProtected", &T::StopProtected),
                           json::field("protectedProcessIds", &T::ProtectedProcessIDs));
  }
};

// What a start did: the record, and whether a restart was started (false: there was nothing to
// start, the record is answered as it stands).
struct StartOutcome {
  DeploymentRecord record;
  bool started = false;
};

// The Pi Agent configuration of a finished deployment.
struct PiAgentAnswer {
  json::Value config;
  bool generated = false;  // whether the stored copy is in place
};

class Deployments {
 public:
  struct Parts {
    SharedRecords& records;
    DeviceCache& devices;
    TaskGroup& tasks;
    JobCanceller& canceller;
    PodQuestions& questions;  // the list's questions to the pods, shared between requests
    PipelineDeps pipeline;    // what the runs get
    Context stopped;          // ends when the service shuts down
  };
  explicit Deployments(Parts parts);

  // The user's records, newest start first, with live figures from the pods (enrichment.hpp).
  std::vector<DeploymentRecord> list(const Context& ctx, const std::string& userID);

  // Creates one deployment per pod of request, in pod order (create_deployments.cpp).
  ActionResult<std::vector<DeploymentRecord>> create(const Context& ctx, const std::string& userID,
                                                     const deployRequest& request);

  ActionResult<DeploymentRecord> read(const std::string& userID, const std::string& id) const;
  // New pod label: trimmed, 1..80 code points.
  ActionResult<DeploymentRecord> rename(const std::string& userID, const std::string& id,
                                        std::string_view deviceName);
  // Whether the record says "succeeded" while its pod answers that the model service does not run.
  static bool serviceGone(const DeploymentRecord& r);

  // Ends a queued or running deployment ("canceled"); any other record is answered unchanged.
  ActionResult<DeploymentRecord> cancel(const Context& ctx, const std::string& userID,
                                        const std::string& id);
  // Stops the model service of a "succeeded" or "stopped" record, keeping the model files (a
  // service that no longer runs is only written stopped).
  ActionResult<DeploymentRecord> stop(const Context& ctx, const std::string& userID,
                                      const std::string& id);
  // Starts a stopped service, or one that no longer runs, again in the background
  // (start_deployment.cpp).
  ActionResult<StartOutcome> start(const Context& ctx, const std::string& userID,
                                   const std::string& id, startServiceRequest request);
  // Deletes the record, with its service on the pod where one may exist, and its stored Pi
  // Agent configuration.
  ActionResult<void> remove(const Context& ctx, const std::string& userID, const std::string& id);
  // Whether the model fits the user's pod at contextLength, as a create made now would find it:
  // the pod looked up as a create looks it up (a pod a create refuses as unknown, unsupported or
  // offline fails with the create's words) and the memory our own service stopped a moment ago
  // is still giving back counted as coming back (pod_requirements.cpp).
  Result<memoryAssessment> requirements(const Context& ctx, const std::string& userID,
                                        const std::string& serialNumber, int64_t contextLength);
  // The Pi Agent configuration of a deployment that has an address, stored again when missing
  // (holding the record's pod, so that a delete never leaves the stored copy behind).
  ActionResult<PiAgentAnswer> piAgentConfig(const Context& ctx, const std::string& userID,
                                            const std::string& id);

  // Starts again the runs of these records, which were under way when the service last stopped
  // (SharedRecords::load); a run that cannot be started ends its record as interrupted.
  void resume(const std::vector<std::string>& ids);
  // Finishes, in the background, the deletes of these records that the service stopped before
  // the pod took them (SharedRecords::load): a delete the user asked for is never undone.
  void settleDeletes(const std::vector<std::string>& ids);

  // Looks at every pod that has a record, and stops a model service that none of its records
  // runs (at start: a killed service may have left one).
  void reconcilePods() { reconciler_.watchAllPods(); }

  // How many records of all users are in each status (the metrics' gauge), under a shared
  // read of the records.
  std::map<std::string, int64_t, std::less<>> countByStatus() const;
  // How many "succeeded" records are in each live service state (the metrics' gauge).
  std::map<std::string, int64_t, std::less<>> countByServiceState() const {
    return records_.countByServiceState();
  }

  // Cancels every run, waits for them and for the cancels of abandoned host jobs until deadline,
  // then writes the records file: a record whose work was going stays under way, to go on when
  // the service is back.
  void shutdown(SteadyClock::time_point deadline);

  DeploymentRuns& runs() { return runs_; }

 private:
  // The pod of the user's record id, held (PodLocks) until the answer is destroyed; the
  // not-found refusal when the user has no such record.
  struct HeldPod {
    std::string serial;
    PodLocks::Held held;
  };
  ActionResult<HeldPod> lockPodOf(const Context& ctx, const std::string& userID,
                                  const std::string& id);
  // Lets every run of the user's records on these pods end first (a cancelled run stops what it
  // had started); ends with ctx.
  Status letPodRunsEnd(const Context& ctx, const std::string& userID,
                       const std::vector<std::string>& serialNumbers);
  // What a run's end leaves to do: a pod whose run's record no longer accounts for our model
  // service is watched, whatever step the run reached.
  void runEnded(const std::string& id, const RunEnd& end);
  // Puts the record back as it was before a stop the host then refused (the service runs on).
  void undoStop(const std::string& userID, const std::string& id, const DeploymentRecord& before);
  // The memory our own service stopped a moment ago may still give back on the pod, and noting
  // such a stop (MemoryReleases; nothing when the runs were given none).
  PendingRelease releasing(const std::string& userID, const std::string& serialNumber);
  // What the pod holds beyond its listed processes (fetchUnlistedMemory), read while our service
  // still runs, just before it is stopped: the pod's own memory, never coming back after the stop.
  std::optional<int64_t> podOwnMemory(const std::string& userID, const std::string& serialNumber);
  void serviceStopped(const std::string& userID, const std::string& serialNumber, int64_t bytes,
                      std::optional<int64_t> unlistedBefore);
  // Removes the model service from the pod; a service directory already gone counts as removed.
  Status deleteModelService(const Context& ctx, const std::string& userID,
                            const std::string& serialNumber);

  SharedRecords& records_;
  DeviceCache& devices_;
  JobCanceller& canceller_;
  PodQuestions& questions_;
  TaskGroup& tasks_;
  DeploymentRuns runs_;
  PodLocks pods_;
  ServiceReconciler reconciler_;
  ServiceLiveness liveness_;
  const Context stopped_;           // what an action carries on under once it holds its pod
  const int64_t runtimeImageSize_;  // a new record's disk estimate, from the image descriptor
};

// The number of code points of UTF-8 text.
size_t codePointCount(std::string_view text);

}  // namespace dsx
