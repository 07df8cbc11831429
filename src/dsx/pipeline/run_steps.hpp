// What the deployment run and the restart of a stopped service share: the settings they read
// from their copy of the record, the memory figures the memory step leaves on the record, and
// the end of a run's context on every way out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "core/context.hpp"
#include "dsx/memory/assessment.hpp"
#include "dsx/pipeline/pipeline_deps.hpp"
#include "dsx/records/record.hpp"
#include "dsx/records/store.hpp"
#include "dsx/startup/service_deploy.hpp"

namespace dsx {

// Ends a context on every way out of a scope.
struct CancelOnExit {
  CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

// The deployment's settings as the record asked for them; records of the older request form
// carry MaxNumSeqs instead of Concurrency and no context length (65,536).
struct RunSettings {
  int64_t concurrency;
  int64_t contextLength;
  std::string provider;  // "modelscope" when the record names none
  bool olderForm;        // a preset mode without Concurrency
};

RunSettings settingsOf(const DeploymentRecord& r);

// Frees the pod's memory under the consent in snapshot (the run's copy of record id), then
// leaves the memory figures and that consent on the record. Error: "检查或释放统一内存失败: "
// and the cause.
Status freeMemoryForRun(const PipelineDeps& deps, const Context& ctx, const std::string& id,
                        const DeploymentRecord& snapshot);

// Why the model service did not come up: the text the record shows (the deploy's failure text, or
// "模型服务健康检查失败: " and the wait's), and whether the deploy itself succeeded and only the
// health wait failed (the service was started, so the record keeps its address).
struct ServiceStartFailure {
  bool healthWait = false;
  std::string text;
};

// Deploys the model service from compose and waits until the model answers, both under
// serviceCtx (which bounds them together); serviceStart is when the start-up began.
std::optional<ServiceStartFailure> startModelService(const ServiceTarget& target,
                                                     const Context& serviceCtx,
                                                     const std::string& compose,
                                                     const ServiceStatusCallback& onStatus,
                                                     const HealthTickCallback& onTick,
                                                     const Time& serviceStart);

}  // namespace dsx
