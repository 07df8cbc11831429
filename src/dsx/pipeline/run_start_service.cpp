/*
 * Takes a stopped deployment's restart through its steps on one thread of control, working from a
 * copy of the record made at the start. Writes go through a RunState wrapper, so an update the
 * record refuses also cancels the run's context and the steps still waiting on it. Step errors
 * meet in one handler, which writes the stopped outcome unless the run was cancelled. Once the
 * deploy may have been sent, a cancelled run also has to deal with the service left on the pod.
 */
#include "dsx/pipeline/run_start_service.hpp"

#include "dsx/catalog/model_service.hpp"
#include "dsx/config/deployment_mode.hpp"
#include "dsx/hostbridge/device_queries.hpp"
#include "dsx/memory/freeing.hpp"
#include "dsx/metrics/deployment_events.hpp"
#include "dsx/metrics/service_metrics.hpp"
#include "dsx/pipeline/figure_refresh.hpp"
#include "dsx/pipeline/progress_writers.hpp"
#include "dsx/pipeline/record_host_jobs.hpp"
#include "dsx/pipeline/record_outcome.hpp"
#include "dsx/pipeline/run_deployment.hpp"
#include "dsx/pipeline/run_steps.hpp"
#include "dsx/pipeline/run_weather.hpp"
#include "dsx/settings/compose_file.hpp"
#include "dsx/startup/service_deploy.hpp"
#include "dsx/startup/service_progress.hpp"

namespace dsx {

namespace {

// The pod among the user's pods, fetched fresh: online with a usable LAN address, or the reason
// the restart cannot go on.
Result<Device> reachablePod(const PipelineDeps& deps, const Context& ctx,
                            const DeploymentRecord& snapshot) {
  // A pod away for a moment is waited for as the host is.
  Outage away(deps.timings(), deps.artifacts.weather, kActionListPods);
  // Only a pod that is listed but offline goes round again, until retry gives an error. One that
  // is not listed, or is online without a valid LAN address, fails at once below.
  for (;;) {
    auto pod = listedPod(deps, ctx, snapshot);
    if (!pod) return fail(pod.error());
    if (*pod && !(*pod)->Online) {
      if (auto st = away.retry(ctx, Error(std::string(kPodUnreachable), ErrorKind::Transient));
          !st) {
        return fail(st.error());
      }
      continue;
    }
    away.cleared();
    if (!*pod || !validLanIP((*pod)->IP)) return fail(std::string(kPodUnreachable));
    return std::move(**pod);
  }
}

// The pod's model store, which must already hold every model file: its root.
Result<std::string> completeModelStore(const PipelineDeps& deps, const Context& ctx,
                                       const DeploymentRecord& snapshot,
                                       const std::string& provider) {
  auto files = deps.artifacts.modelFiles(provider);
  if (!files) return fail(Error::wrap("读取算力舱模型缓存失败: ", files.error()));
  auto store = riding(deps.artifacts, ctx, kActionPodCheck, [&] {
    return fetchDeviceModelStatus(deps.host(), ctx, snapshot.UserID, snapshot.SerialNumber,
                                  files->Files, false);
  });
  if (!store.ok()) return fail(Error::wrap("读取算力舱模型缓存失败: ", *store.error));
  // An incomplete store is a final answer, so it is not retried as a failed call is; nothing here
  // transfers the missing files.
  if (!store.value.Ready) return fail(std::string(kModelStoreIncomplete));
  return std::move(store.value.Root);
}

}  // namespace

bool finishStart(DeploymentState& state, const std::string& id, std::string_view reason) {
  return finishStart(state, id, Error(std::string(reason)));
}

bool finishStart(DeploymentState& state, const std::string& id, const Error& failure) {
  const std::string& reason = failure.text();
  DeploymentSubject subject;
  // The subject is taken from the record as changed, and the run's end is counted only if the
  // change was applied, so a restart ended by someone else is not counted here.
  const bool applied = state.updateRecord(id, [&](DeploymentRecord& r) {
    r.Status = kStatusStopped;
    r.Stage = kStageStopped;
    r.Message = kMessageStartFailed;
    r.Error = publicServiceText(reason);
    r.Accessible = false;
    r.MemoryUsageBytes = 0;
    markFinished(r);
    subject = subjectOf(r);
  });
  if (applied)
    recordRunEnd(subject, kRunKindRestart, kOutcomeFailed, publicServiceText(failure.detail()));
  return applied;
}

RunEnd runStartService(const PipelineDeps& deps, const Context& taskCtx, const std::string& id) {
  auto [ctx, cancelRun] = Context::withTimeout(taskCtx, deps.timings().pipelineLimit);
  CancelOnExit endRun{cancelRun};
  RunEnd end;

  // The pod, owner, settings and consent are read once, here, never from the live record.
  auto found = deps.state.copyRecord(id);
  if (!found || found->Status != kStatusStarting) return end;
  const DeploymentRecord snapshot = std::move(*found);
  const RunSettings settings = settingsOf(snapshot);
  TimeLeft timeLeft(deps.figures, deps.timings(), TimeLeft::Kind::Restart);
  // Declaration order matters: state refers to timeLeft, and weather to both, so each must outlive
  // what is declared after it. carryOn has to come before the first change, or the figures would
  // start from nothing.
  RunState state(deps.state, cancelRun, timeLeft);
  state.carryOn(snapshot);  // a restart taken up again after a restart of the service
  FigureRefresh refresh(state, id, ctx, deps.timings().figureRefresh);
  StepTimer steps(subjectOf(snapshot), kRunKindRestart, &timeLeft);
  RecordHostJobs jobs(state, id, deps.stopping);
  CancelLeftJobs cancelLeft{jobs, deps.artifacts, snapshot};
  RunWeather weather(state, id, timeLeft);
  // The steps below take run, not deps: updates made through deps.state would neither cancel the
  // run when refused nor set its time left.
  const PipelineDeps run = runDeps(deps, state, steps, jobs, weather);

  // A failed step ends the restart, unless the run was cancelled: its canceller has ended it.
  auto failed = [&](const Error& reason) {
    // Reaching pipelineLimit is a deadline, not a cancellation, so it is still written as a
    // failure.
    if (!runCancelled(ctx)) finishStart(state, id, reason);
    return end;
  };

  auto pod = reachablePod(run, ctx, snapshot);
  if (!pod) return failed(pod.error());
  auto root = completeModelStore(run, ctx, snapshot, settings.provider);
  if (!root) return failed(root.error());

  // Built before memory is freed, so that settings which give no compose file end the restart with
  // no process stopped.
  auto compose = composeForSettings(settings.concurrency, settings.contextLength, settings.provider,
                                    config::DeploymentMode(snapshot.Mode), pod->IP,
                                    /*olderForm=*/false, *root, run.artifacts.env);
  if (!compose) return failed(compose.error());

  if (!deploySentBefore(jobs)) {
    if (auto freed = freeMemoryForRun(run, ctx, id, snapshot); !freed) {
      return failed(freed.error());
    }
  }

  // Two clocks: the wall time can be kept in the job as Unix seconds and read by a later process,
  // while the steady one measures the health wait unaffected by clock changes.
  const Time serviceStart = Time::now();
  const auto serviceStartSteady = SteadyClock::now();
  // Deploy and health wait share this limit. Its expiry leaves ctx uncancelled, so it counts as a
  // start failure, not as a cancelled run.
  auto [serviceCtx, cancelService] = Context::withTimeout(ctx, run.timings().startupLimit);
  CancelOnExit endService{cancelService};

  auto writeProgress = serviceProgressWriter(state, id, EstimatedRule::Restart);
  ServiceTarget target{run.host(), run.timings(), snapshot.SerialNumber, snapshot.UserID, &weather};
  auto startFailure = startModelService(target, serviceCtx, *compose, writeProgress,
                                        healthWaitTick(writeProgress, serviceStartSteady),
                                        serviceStart, end, steps, jobs);
  if (!startFailure && completeRecord(state, run.dataDir, id, modelAPIURL(pod->IP))) return end;
  // Cancelled while the service started, or just before the record could say it runs.
  if (runCancelled(ctx) || !startFailure) {
    leavePodAfterCancel(run, jobs, snapshot);
    return end;
  }
  // healthWait is not looked at: a failed deploy and a failed health wait end a restart alike.
  return failed(startFailure->failure);
}

}  // namespace dsx
