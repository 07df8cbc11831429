#include "dsx/pipeline/run_steps.hpp"

#include <algorithm>
#include <cstdlib>

#include "core/log.hpp"
#include "core/strings.hpp"
#include "dsx/catalog/model_artifacts.hpp"
#include "dsx/catalog/model_service.hpp"
#include "dsx/config/deployment_mode.hpp"
#include "dsx/hostbridge/device_queries.hpp"
#include "dsx/hostbridge/host_fault.hpp"
#include "dsx/memory/fetch_assessment.hpp"
#include "dsx/memory/freeing.hpp"
#include "dsx/startup/service_progress.hpp"

namespace dsx {

bool RunState::updateRecord(const std::string& id, const RecordChange& change) {
  if (inner_.updateRecord(id, [&](DeploymentRecord& r) {
        change(r);
        setFigures(r);
      }))
    return true;
  cancelRun_();
  return false;
}

void RunState::carryOn(const DeploymentRecord& r) {
  if (!statusBlocksDeployment(r.Status) || r.OverallETASeconds <= 0) return;
  overall_ = r.OverallETASeconds;
  percent_ = std::clamp(r.OverallPercent, 0, 99);
  share_ = percent_ / 100.0;
  shareAt_ = SteadyClock::now();
}

void RunState::setFigures(DeploymentRecord& r) {
  const bool underWay = r.Status == kStatusDeploying || r.Status == kStatusStarting;
  if (!underWay) {
    r.OverallETASeconds = 0;
    r.OverallPercent = 0;
    return;
  }
  const auto now = SteadyClock::now();
  const bool held = held_ && overall_ > 0;
  if (auto left = held ? std::optional<TimeLeft::Seconds>() : timeLeft_.seconds(r, now)) {
    overall_ = left->run;
    // The step's own figure where the run's estimate is the step's too, so that the two agree;
    // a step that tells none (a stall) keeps telling none.
    if (left->step && r.ETASeconds > 0) r.ETASeconds = *left->step;
  }
  // Once told, the figures stay for the rest of the run: an estimate that cannot be made for a
  // moment keeps the last one.
  if (overall_ <= 0) {
    r.OverallETASeconds = 0;
    r.OverallPercent = 0;
    return;
  }
  r.OverallETASeconds = overall_;
  r.ETASeconds = std::min(r.ETASeconds, overall_);
  // The share of the run done by time, elapsed / (elapsed + left), first; from then on it moves
  // toward the whole at the pace the time left tells: by (1 − share) × dt / left over dt. While the
  // estimates hold, that is the same share; when the time left grows, the bar slows instead of
  // standing still (never going back), and when it shrinks, the bar speeds up.
  if (!shareAt_) {
    const double elapsed = std::chrono::duration<double>(now - began_).count();
    share_ = elapsed / (elapsed + static_cast<double>(overall_));
  } else {
    const double dt = std::chrono::duration<double>(now - *shareAt_).count();
    share_ += (1 - share_) * std::min(1.0, dt / static_cast<double>(overall_));
  }
  shareAt_ = now;
  // Only the end makes a run whole: 99 at most while it goes.
  percent_ = std::clamp(std::max(percent_, static_cast<int>(share_ * 100)), 1, 99);
  r.OverallPercent = percent_;
}

bool runCancelled(const Context& ctx) {
  auto err = ctx.err();
  return err && err->isCanceled();
}

void stopAbandonedService(const PipelineDeps& deps, const DeploymentRecord& snapshot) {
  auto [ctx, cancel] = Context::withTimeout(Context(), deps.timings().jobCancelTimeout);
  CancelOnExit end{cancel};
  // The memory it had taken comes back as from any stop of ours.
  if (deps.releases && snapshot.EstimatedMemoryBytes > 0) {
    deps.releases->stopped(
        snapshot.UserID, snapshot.SerialNumber, snapshot.EstimatedMemoryBytes,
        fetchUnlistedMemory(deps.host(), ctx, snapshot.UserID, snapshot.SerialNumber));
  }
  if (auto stopped = stopDeviceProcesses(deps.host(), ctx, snapshot.UserID, snapshot.SerialNumber,
                                         {std::string(kModelServiceID)});
      !stopped) {
    logLine("deployment " + snapshot.ID + ": stopping the abandoned model service on " +
            snapshot.SerialNumber + " failed: " + stopped.error().text());
  }
}

void leavePodAfterCancel(const PipelineDeps& deps, const HostJobs& jobs,
                         const DeploymentRecord& snapshot) {
  if (!jobs.leaving()) stopAbandonedService(deps, snapshot);
}

Result<std::optional<Device>> listedPod(const PipelineDeps& deps, const Context& ctx,
                                        const DeploymentRecord& snapshot) {
  Outage outage(deps.timings(), deps.artifacts.weather, kActionListPods);
  auto pods = rideOut(ctx, outage, [&] { return fetchDevices(deps.host(), ctx, snapshot.UserID); });
  if (!pods) return fail(Error::wrap("读取算力舱失败: ", pods.error()));
  for (auto& pod : *pods) {
    if (pod.SerialNumber == snapshot.SerialNumber) return std::optional<Device>(std::move(pod));
  }
  return std::optional<Device>();
}

RunSettings settingsOf(const DeploymentRecord& r) {
  return {
      .concurrency = r.Concurrency != 0 ? r.Concurrency : r.MaxNumSeqs,
      .contextLength = recordContextLength(r),
      .provider = r.ModelProvider.empty() ? std::string(kDefaultModelProvider) : r.ModelProvider,
      .olderForm =
          (r.Mode == config::kModeSingleStream || r.Mode == config::kModeMultiConcurrency) &&
          r.Concurrency == 0,
  };
}

Status freeMemoryForRun(const PipelineDeps& deps, const Context& ctx, const std::string& id,
                        const DeploymentRecord& snapshot) {
  MemoryDeps memory{deps.host(),
                    deps.timings(),
                    [&deps](const std::string& rid, const RecordChange& change) {
                      return deps.state.updateRecord(rid, change);
                    },
                    deps.releases ? deps.releases->pending(snapshot.UserID, snapshot.SerialNumber)
                                  : PendingRelease{},
                    deps.artifacts.steps,
                    deps.artifacts.weather,
                    deps.releases,
                    {},
                    {}};
  if (HostJobs* jobs = deps.artifacts.jobs) {
    if (auto sent = jobs->find(kJobMemoryStop)) {
      for (auto& stopped : split(*sent, ','))
        memory.stopSent.insert(std::move(stopped));
    }
    memory.sendingStop = [jobs](const std::vector<std::string>& ids) {
      jobs->started(kJobMemoryStop, joined(ids, ","));
    };
  }
  auto a = timedStep(deps.artifacts.steps, kStepMemory, ctx,
                     [&] { return stopProcessesForMemory(memory, ctx, id, snapshot); });
  if (!a) return fail(Error::wrap("检查或释放统一内存失败: ", a.error()));
  // The update runs even when nothing is to be set: it refreshes the elapsed time and the file.
  deps.state.updateRecord(id, [&](DeploymentRecord& r) {
    clearFileFigures(r);  // no file moves from here on
    if (a->RequiredBytes <= 0) return;
    r.EstimatedMemoryBytes = a->RequiredBytes;
    r.RemainingMemoryBytes = std::max<int64_t>(0, a->ProjectedAvailableBytes - a->RequiredBytes);
    r.StopExisting = snapshot.StopExisting;
    r.StopProtected = snapshot.StopProtected;
  });
  return {};
}

std::optional<ServiceStartFailure> startModelService(
    const ServiceTarget& target, const Context& serviceCtx, const std::string& compose,
    const ServiceStatusCallback& onStatus, const HealthTickCallback& onTick,
    const Time& serviceStart, RunEnd& end, StepTimer& steps, HostJobs& jobs) {
  end.serviceDeploySent = true;  // from here on the host may act on the deploy
  Time deployStart = serviceStart;
  // A deploy already sent (before a restart of the service, or on a call the link cut short) is
  // followed while the host has a record of it, and sent again only when it never reached the
  // host.
  auto deploy = [&]() -> Status {
    std::optional<Time> sentAt;
    if (auto sent = jobs.find(kJobServiceDeploy)) {
      // Sent before a restart of the service: the start-up began then, not now.
      sentAt = Time::fromUnix(std::strtoll(sent->c_str(), nullptr, 10));
      steps.takenUp(beganAt(sentAt));
    }
    Outage sends(target.timings, target.weather, kActionServiceStart);
    Time sendAt = serviceStart;
    for (;;) {
      if (sentAt) {
        auto followed = followServiceDeploy(target, serviceCtx, onStatus, *sentAt);
        if (!followed) return fail(followed.error());
        deployStart = *sentAt;
        if (*followed) return {};
      }
      sentAt = deployStart = sendAt;
      jobs.started(kJobServiceDeploy, std::to_string(sendAt.unixSeconds()));
      auto sent = deployServiceWithProgress(target, serviceCtx, onStatus,
                                            modelServiceDeployRequest(compose));
      if (sent || !isTransient(sent.error())) {
        sends.cleared();
        return sent;
      }
      if (auto waited = sends.retry(serviceCtx, sent.error()); !waited) return waited;
      sendAt = Time::now();
    }
  };
  if (auto deployed = timedStep(&steps, kStepStartup, serviceCtx, deploy); !deployed) {
    std::string detail = serviceStartFailureDetail(target, deployed.error(), deployStart);
    return ServiceStartFailure{
        .healthWait = false,
        .failure =
            Error::withCause(serviceStartupFailure(detail, deployed.error()), deployed.error())};
  }
  if (auto healthy = timedStep(
          &steps, kStepHealth, serviceCtx,
          [&] { return waitHealthyWithProgress(target, serviceCtx, onTick, deployStart); });
      !healthy) {
    return ServiceStartFailure{
        .healthWait = true,
        .failure =
            Error::withCause("模型服务健康检查失败: " +
                                 serviceStartupFailure(healthy.error().text(), healthy.error()),
                             healthy.error())};
  }
  return std::nullopt;
}

bool deploySentBefore(const HostJobs& jobs) {
  return jobs.find(kJobServiceDeploy).has_value();
}

}  // namespace dsx
