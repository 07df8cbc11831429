// Deployments: admits, starts, cancels and tracks the background runs of deployments.
//
// Each run carries one record (runDeployment, or runStartService for the restart of a stopped
// service) on the task owner's thread for it, registered under the record id while it runs, so the
// endpoints can cancel it by id and shutdown can cancel and join every run. The endpoints depend on
// this, not on the Server's lock and maps.
#pragma once

#include <expected>
#include <mutex>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "core/task_group.hpp"
#include "dsx/hostbridge/device.hpp"
#include "dsx/memory/assessment.hpp"
#include "dsx/pipeline/pipeline_deps.hpp"
#include "dsx/settings/deploy_request.hpp"
#include "dsx/settings/deployment_settings.hpp"

namespace dsx {

inline constexpr std::string_view kPodBusyMessage =
    "该算力舱已有部署任务正在进行，请等待完成后再调整参数";

// A create request that passed its checks: the pods in request order, each with its memory
// assessment.
struct QueueOrder {
  std::string userID;
  DeploymentSettings settings;
  deployRequest request;
  std::vector<Device> devices;
  std::vector<memoryAssessment> assessments;  // one per device
};

// Why nothing was queued: a pod has a deployment going (its record id), or the records could
// not be kept.
struct QueueRefusal {
  std::string busyDeploymentID;
  Error error;
};

class Deployments {
 public:
  Deployments(TaskGroup& tasks, PipelineDeps deps) : tasks_(tasks), deps_(std::move(deps)) {}

  // Admits an order, one at a time with every other admission: unless one of its pods has a
  // deployment queued or running, queues one record per pod (taking over the pod's last
  // finished record when there is one), writes the records file, and starts a run per record.
  // Answers the queued records (public copies) in pod order. A refusal changes no record.
  std::expected<std::vector<DeploymentRecord>, QueueRefusal> queue(const QueueOrder& order);

  // Starts the run of the queued record id. Errors: a run for id is still going (it is left
  // alone), or its thread could not be started.
  Status start(const std::string& id);
  // Starts the restart of the "starting" record id (runStartService), with the same errors.
  Status restart(const std::string& id);
  // Ends the run of id, whose record the caller has already marked; false when none runs.
  bool cancel(const std::string& id) { return tasks_.cancel(id); }
  bool running(const std::string& id) const { return tasks_.running(id); }

  // Held while admitting deployments or restarts, so two of them never pass the busy check of
  // the same pod together.
  std::mutex& admissionMu() { return admissionMu_; }
  const PipelineDeps& deps() const { return deps_; }

 private:
  TaskGroup& tasks_;
  PipelineDeps deps_;
  std::mutex admissionMu_;
};

}  // namespace dsx
