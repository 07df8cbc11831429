#include "dsx/pipeline/run_deployment.hpp"

#include "core/strings.hpp"
#include "dsx/artifacts/artifact_driver.hpp"
#include "dsx/catalog/model_artifacts.hpp"
#include "dsx/catalog/model_service.hpp"
#include "dsx/catalog/runtime_image.hpp"
#include "dsx/config/deployment_mode.hpp"
#include "dsx/memory/freeing.hpp"
#include "dsx/metrics/deployment_events.hpp"
#include "dsx/metrics/service_metrics.hpp"
#include "dsx/pipeline/figure_refresh.hpp"
#include "dsx/pipeline/progress_writers.hpp"
#include "dsx/pipeline/record_host_jobs.hpp"
#include "dsx/pipeline/record_outcome.hpp"
#include "dsx/pipeline/run_steps.hpp"
#include "dsx/pipeline/run_weather.hpp"
#include "dsx/settings/compose_file.hpp"
#include "dsx/startup/service_deploy.hpp"
#include "dsx/startup/service_progress.hpp"
#include "dsx/startup/startup_sequencer.hpp"

namespace dsx {

namespace {

// The record at one of the pipeline's own landmarks, with the step counters cleared.
RecordChange landmark(std::string_view status, std::string_view stage, std::string_view message,
                      int progress, int phase) {
  return [=](DeploymentRecord& r) {
    if (!status.empty()) r.Status = status;
    r.Stage = stage;
    r.Message = message;
    r.Progress = progress;
    r.PhaseProgress = phase;
    clearStepCounters(r);
  };
}

// The pod's LAN address: from the listing the create used, else as the host lists the pod now (a
// listing may have been let go while the run waited).
Result<std::string> podLanIP(const PipelineDeps& deps, const Context& ctx,
                             const DeploymentRecord& snapshot) {
  std::optional<Device> pod = deps.state.cachedDevice(snapshot.UserID, snapshot.SerialNumber);
  if (!pod) {
    auto listed = listedPod(deps, ctx, snapshot);
    if (!listed) return fail(listed.error());
    pod = std::move(*listed);
  }
  if (!pod || isBlank(pod->IP)) return fail("算力舱没有可用 LAN IP");
  return pod->IP;
}

}  // namespace

std::string modelAPIURL(std::string_view podIP) {
  std::string host(podIP);
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  return "http://" + host + ":" + std::to_string(kModelServicePort) + "/v1";
}

RunEnd runDeployment(const PipelineDeps& deps, const Context& taskCtx, const std::string& id) {
  auto [ctx, cancelRun] = Context::withTimeout(taskCtx, deps.timings().pipelineLimit);
  CancelOnExit endRun{cancelRun};
  RunEnd end;

  // The settings, pod, owner and consent are read once, here, never from the live record. A record
  // already deploying is a run taken up again after a restart of the service: it walks the same
  // steps, each of which finds what is already done, and carries on its figures.
  auto found = deps.state.copyRecord(id);
  if (!found || (found->Status != kStatusQueued && found->Status != kStatusDeploying)) return end;
  const DeploymentRecord snapshot = std::move(*found);
  const RunSettings settings = settingsOf(snapshot);
  TimeLeft timeLeft(deps.figures, deps.timings(), TimeLeft::Kind::Deployment);
  RunState state(deps.state, cancelRun, timeLeft);
  state.carryOn(snapshot);
  FigureRefresh refresh(state, id, ctx, deps.timings().figureRefresh);
  StepTimer steps(subjectOf(snapshot), kRunKindDeploy, &timeLeft);
  RecordHostJobs jobs(state, id, deps.stopping);
  CancelLeftJobs cancelLeft{jobs, deps.artifacts, snapshot};
  RunWeather weather(state, id, timeLeft);
  const PipelineDeps run = runDeps(deps, state, steps, jobs, weather);

  // A failed step ends the record, unless the run was cancelled: its canceller has ended it.
  auto failed = [&](const Error& failure, std::string_view apiURL) {
    if (!runCancelled(ctx)) finishRecord(state, id, failure, apiURL);
    return end;
  };

  state.updateRecord(id, landmark(kStatusDeploying, kStageChecking, "检查算力舱环境", 5, 100));
  state.updateRecord(id, landmark("", kStageDownloading, "检查模型缓存与固定运行镜像", 10, 0));

  // A run whose service deploy went out before a restart has done its file work: it looks at its
  // pod's store without queueing behind the file work of others.
  std::optional<Result<ArtifactStatus>> inPlace;
  if (deploySentBefore(jobs)) {
    inPlace = checkArtifactsInPlace(run.artifacts, ctx, snapshot.SerialNumber, snapshot.UserID,
                                    settings.provider);
  }
  auto artifacts =
      inPlace && *inPlace && (*inPlace)->Ready && !isBlank((*inPlace)->Root)
          ? std::move(*inPlace)
          : prepareArtifactsForSettingsWithFileProgress(
                run.artifacts, run.artifactToken, id, ctx, snapshot.SerialNumber, snapshot.UserID,
                artifactProgressWriter(state, id, runtimeImageDescriptor(run.artifacts.env)),
                settings.concurrency, settings.contextLength, settings.provider);
  if (!artifacts) return failed(Error::wrap("准备模型失败: ", artifacts.error()), "");

  auto podIP = podLanIP(run, ctx, snapshot);
  if (!podIP) return failed(podIP.error(), "");

  auto compose = composeForSettings(settings.concurrency, settings.contextLength, settings.provider,
                                    config::DeploymentMode(snapshot.Mode), *podIP,
                                    settings.olderForm, artifacts->Root, run.artifacts.env);
  if (!compose) return failed(compose.error(), "");

  if (!deploySentBefore(jobs)) {
    if (auto freed = freeMemoryForRun(run, ctx, id, snapshot); !freed) {
      // Nothing was stopped: the model the record had before still runs, and stays its.
      if (freed.error().is(ErrorKind::NeedsConsent) && !runCancelled(ctx) &&
          restoreReplacedRecord(state, id, freed.error()))
        return end;
      return failed(freed.error(), "");
    }
  }

  const Time serviceStart = Time::now();
  const auto serviceStartSteady = SteadyClock::now();
  auto [serviceCtx, cancelService] = Context::withTimeout(ctx, run.timings().startupLimit);
  CancelOnExit endService{cancelService};

  state.updateRecord(
      id, landmark("", kStagePulling, "准备模型服务（检查算力舱中的预构建镜像）", 72, 0));
  startupPhaseSequencer sequencer(serviceCtx, run.timings().stageDwell,
                                  serviceProgressWriter(state, id));
  HostServiceDeployStatus first;
  first.ServiceID = kModelServiceID;
  sequencer.Publish(startupPhaseStatusFrom(kStageStarting, 0, first));

  ServiceTarget target{run.host(), run.timings(), snapshot.SerialNumber, snapshot.UserID, &weather};
  auto onStatus = [&sequencer](const HostServiceDeployStatus& s) { sequencer.Publish(s); };
  const std::string apiURL = modelAPIURL(*podIP);
  auto startFailure = startModelService(target, serviceCtx, *compose, onStatus,
                                        healthWaitTick(sequencer, serviceStartSteady), serviceStart,
                                        end, steps, jobs);
  if (!startFailure) {
    sequencer.Finish();
    if (completeRecord(state, run.dataDir, id, apiURL)) return end;
  }
  // Cancelled while the service started, or just before the record could say it runs.
  if (runCancelled(ctx) || !startFailure) {
    leavePodAfterCancel(run, jobs, snapshot);
    return end;
  }
  // A service that was started but never answered: the record shows where it was expected.
  if (startFailure->healthWait) return failed(startFailure->failure, apiURL);
  return failed(Error::wrap("启动AI模型失败: ", startFailure->failure), "");
}

}  // namespace dsx
