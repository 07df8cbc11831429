#include "dsx/pipeline/run_start_service.hpp"

#include <boost/asio/ip/address.hpp>

#include "dsx/catalog/model_service.hpp"
#include "dsx/config/deployment_mode.hpp"
#include "dsx/hostbridge/device_queries.hpp"
#include "dsx/memory/freeing.hpp"
#include "dsx/pipeline/progress_writers.hpp"
#include "dsx/pipeline/record_outcome.hpp"
#include "dsx/pipeline/run_deployment.hpp"
#include "dsx/pipeline/run_steps.hpp"
#include "dsx/settings/compose_file.hpp"
#include "dsx/startup/service_deploy.hpp"
#include "dsx/startup/service_progress.hpp"

namespace dsx {

namespace {

bool isIPAddress(const std::string& text) {
  boost::system::error_code ec;
  (void)boost::asio::ip::make_address(text, ec);
  return !ec;
}

// The pod among the user's pods, fetched fresh: online with a usable LAN address, or the reason
// the restart cannot go on.
Result<Device> reachablePod(const PipelineDeps& deps, const Context& ctx,
                            const DeploymentRecord& snapshot) {
  auto pods = fetchDevices(deps.host(), ctx, snapshot.UserID);
  if (!pods) return fail(Error::wrap("读取算力舱失败: ", pods.error()));
  for (auto& pod : *pods) {
    if (pod.SerialNumber != snapshot.SerialNumber) continue;
    if (!pod.Online || !isIPAddress(pod.IP)) break;
    return std::move(pod);
  }
  return fail(std::string(kPodUnreachable));
}

// The pod's model store, which must already hold every model file: its root.
Result<std::string> completeModelStore(const PipelineDeps& deps, const Context& ctx,
                                       const DeploymentRecord& snapshot,
                                       const std::string& provider) {
  auto files = deps.artifacts.modelFiles(provider);
  if (!files) return fail(Error::wrap("读取算力舱模型缓存失败: ", files.error()));
  auto store = fetchDeviceModelStatus(deps.host(), ctx, snapshot.UserID, snapshot.SerialNumber,
                                      files->Files, false);
  if (!store.ok()) return fail(Error::wrap("读取算力舱模型缓存失败: ", *store.error));
  if (!store.value.Ready) return fail(std::string(kModelStoreIncomplete));
  return std::move(store.value.Root);
}

}  // namespace

void finishStart(DeploymentState& state, const std::string& id, std::string_view reason) {
  state.updateRecord(id, [&](DeploymentRecord& r) {
    r.Status = kStatusStopped;
    r.Stage = kStageStopped;
    r.Message = kMessageStartFailed;
    r.Error = publicServiceText(reason);
    r.Accessible = false;
    r.MemoryUsageBytes = 0;
    r.FinishedAt = Time::now();
    r.ElapsedSeconds = r.FinishedAt.secondsSince(r.StartedAt);
  });
}

void runStartService(const PipelineDeps& deps, const Context& taskCtx, const std::string& id) {
  auto [ctx, cancelRun] = Context::withTimeout(taskCtx, deps.timings().pipelineLimit);
  CancelOnExit endRun{cancelRun};
  DeploymentState& state = deps.state;

  // The pod, owner, settings and consent are read once, here, never from the live record.
  auto found = state.copyRecord(id);
  if (!found || found->Status != kStatusStarting) return;
  const DeploymentRecord snapshot = std::move(*found);
  const RunSettings settings = settingsOf(snapshot);

  auto pod = reachablePod(deps, ctx, snapshot);
  if (!pod) return finishStart(state, id, pod.error().text());
  auto root = completeModelStore(deps, ctx, snapshot, settings.provider);
  if (!root) return finishStart(state, id, root.error().text());

  auto compose = composeForSettings(settings.concurrency, settings.contextLength, settings.provider,
                                    config::DeploymentMode(snapshot.Mode), pod->IP,
                                    /*olderForm=*/false, *root, deps.artifacts.env);
  if (!compose) return finishStart(state, id, compose.error().text());

  MemoryDeps memory{deps.host(), deps.timings(),
                    [&state](const std::string& rid, const RecordChange& change) {
                      return state.updateRecord(rid, change);
                    }};
  auto assessment = stopProcessesForMemory(memory, ctx, id, snapshot);
  if (!assessment) {
    return finishStart(state, id, "检查或释放统一内存失败: " + assessment.error().text());
  }
  state.updateRecord(id, memoryOutcome(*assessment, snapshot));

  const Time serviceStart = Time::now();
  const auto serviceStartSteady = SteadyClock::now();
  auto [serviceCtx, cancelService] = Context::withTimeout(ctx, deps.timings().startupLimit);
  CancelOnExit endService{cancelService};

  auto writeProgress = serviceProgressWriter(state, id, EstimatedRule::Restart);
  ServiceTarget target{deps.host(), deps.timings(), snapshot.SerialNumber, snapshot.UserID};
  if (auto deployed = deployServiceWithProgress(target, serviceCtx, writeProgress,
                                                modelServiceDeployRequest(*compose));
      !deployed) {
    std::string detail = serviceStartFailureDetail(target, deployed.error(), serviceStart);
    return finishStart(state, id, serviceStartupFailure(detail, deployed.error()));
  }

  if (auto healthy = waitHealthyWithProgress(
          target, serviceCtx, healthWaitTick(writeProgress, serviceStartSteady), serviceStart);
      !healthy) {
    return finishStart(
        state, id,
        "模型服务健康检查失败: " + serviceStartupFailure(healthy.error().text(), healthy.error()));
  }

  completeRecord(state, deps.dataDir, id, modelAPIURL(pod->IP));
}

}  // namespace dsx
