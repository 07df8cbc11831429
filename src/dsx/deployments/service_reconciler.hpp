// ServiceReconciler: brings the model service on a pod into agreement with the pod's records.
//
// Our model service should run on a pod only while one of the pod's records says so: it
// "succeeded", or work of a record is going that may start it (queued, deploying, starting). The
// pod can run it although no record does: the host finished a service deploy whose run was
// cancelled (our stop reached the host before the deploy had finished), or whose service was
// killed or shut down meanwhile; a stop or delete was written to the records and the service
// ended before the host heard of it; a run failed after its deploy was sent. Whoever leaves a pod
// in such a doubt calls watch(); the service watches every pod that has records when it starts.
//
// A watched pod is asked every Timings::reconcilePoll whether our service runs, and the service is
// stopped when no record accounts for it. The pod is watched for Timings::reconcileWatch from the
// first time it was asked, answered or not (a deploy the host was still finishing shows up within
// it; a pod that keeps failing its answers is not asked for ever). A pod is asked only once its
// user's listing shows it online (nothing in the service asks an offline pod anything); until
// then it is looked at again every round. Each look holds the
// pod's lock (PodLocks), so no action decides on the pod meanwhile; a pod held by an action is
// looked at on the next round. One background task, owned here, does the looking while anything is
// watched, none otherwise.
#pragma once

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "core/context.hpp"
#include "core/task_group.hpp"
#include "dsx/deployments/pod_locks.hpp"
#include "dsx/hostbridge/host_client.hpp"
#include "dsx/hostbridge/pod_questions.hpp"
#include "dsx/memory/memory_releases.hpp"
#include "dsx/records/shared_records.hpp"
#include "dsx/timings.hpp"

namespace dsx {

class ServiceReconciler {
 public:
  struct Parts {
    SharedRecords& records;
    PodLocks& pods;
    HostBridge& host;
    PodQuestions& questions;  // the user's pods listed, to ask only those online
    Context stopped;          // ends the looking when the service shuts down
    const Timings& timings;
    MemoryReleases* releases;  // told of every service stopped here; may be null
  };
  explicit ServiceReconciler(Parts parts);

  // Watches the user's pod (again: its window starts anew at its next answer).
  void watch(const std::string& userID, const std::string& serialNumber);
  // Watches every pod that has a record.
  void watchAllPods();

  // Whether the record accounts for our model service running on its pod.
  static bool accountsForService(const DeploymentRecord& r);

 private:
  using PodKey = std::pair<std::string, std::string>;  // user id, serial number
  struct Watch {
    std::optional<SteadyClock::time_point> firstAsked;
  };
  // Asked: the pod was asked (whatever it answered) or a record accounts for the service; NotAsked:
  // the pod is not listed online, or an action holds it.
  enum class Look { NotAsked, Asked };

  // The looking task: rounds until nothing is watched or ctx ends.
  void loop(const Context& ctx);
  // One look at a pod under its lock; stops a service that no record accounts for.
  Look look(const Context& ctx, const PodKey& pod);
  // Whether the user's listing shows the pod online (false when it cannot be had).
  bool listedOnline(const Context& ctx, const std::string& userID, const std::string& serial);

  SharedRecords& records_;
  PodLocks& pods_;
  HostBridge& host_;
  PodQuestions& questions_;
  const Timings& timings_;
  MemoryReleases* releases_;

  std::mutex mu_;  // guards what follows
  std::map<PodKey, Watch> watched_;
  bool looking_ = false;  // whether the looking task runs (or is about to)
  uint64_t rounds_ = 0;   // numbers the looking tasks, whose ids must differ

  TaskGroup tasks_;  // last: the looking task ends before what it uses goes
};

}  // namespace dsx
