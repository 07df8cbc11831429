/*
 * Starts the model service through the host and watches it until it answers.
 * deployServiceWithProgress keeps the long request on a second thread while the calling thread
 * polls the progress record, and the two meet only in DeployOutcome. followServiceDeploy watches a
 * deploy already sent, and waitHealthyWithProgress probes the model itself. The host's record can
 * be left from an earlier deploy, so the start time is carried along to tell whose result or
 * failure it holds.
 */
#include "dsx/startup/service_deploy.hpp"

#include <condition_variable>
#include <mutex>
#include <optional>
#include <thread>

#include "core/json.hpp"
#include "core/strings.hpp"
#include "dsx/hostbridge/device_queries.hpp"
#include "dsx/hostbridge/host_fault.hpp"
#include "dsx/hostbridge/host_job_call.hpp"

namespace dsx {

namespace {

std::string servicePath(const ServiceTarget& target, std::string_view action) {
  return "/devices/" + escapePathSegment(target.serialNumber) + "/services/" + std::string(action);
}

// A model is ready when the health answer is healthy and its body lists at least one model.
bool modelListed(const HealthResponse& health) {
  if (!health.Healthy) return false;
  auto body = json::parse(health.Body);
  if (!body || !body->is_object()) return false;
  auto data = body->find("data");
  return data != body->end() && data->is_array() && !data->empty();
}

// A failed call counts as not ready, just like an unhealthy answer, so the waiting loop simply
// asks again.
bool probeHealthy(const ServiceTarget& target, const Context& ctx) {
  HealthRequest probe{.Port = kModelServicePort, .Path = "/v1/models"};
  HealthResponse answer;
  auto st = target.host.postHostJSON(ctx, &target.host.client(), servicePath(target, "health"),
                                     probe, target.userID, &answer);
  return st && modelListed(answer);
}

// The deploy request's outcome, handed from its own thread to the polling one.
struct DeployOutcome {
  std::mutex mu;
  std::condition_variable changed;
  // Empty until the request has answered; read and written under mu.
  std::optional<Status> result;
};

}  // namespace

DeployServiceRequest modelServiceDeployRequest(std::string compose) {
  return {.ServiceID = std::string(kModelServiceID),
          .Compose = std::move(compose),
          .ForceRecreate = false,
          .DirOverWrite = true,
          .ExtraEnv = {}};
}

Result<HostServiceDeployStatus> fetchServiceDeployProgress(const ServiceTarget& target,
                                                           const Context& ctx,
                                                           std::string_view serviceID) {
  return hostJobCall<HostServiceDeployStatus>(
      target.host, ctx, "GET",
      servicePath(target, "progress") + "?serviceId=" + escapeQueryComponent(serviceID),
      std::nullopt, target.userID, {200}, "service deployment progress host");
}

Result<bool> emitServiceDeployProgress(const ServiceTarget& target, const Context& ctx,
                                       std::string_view serviceID, const Time& deployStart,
                                       Elapsed elapsed, bool final,
                                       const ServiceStatusCallback& onStatus) {
  auto record = fetchServiceDeployProgress(target, ctx, serviceID);
  // A failed read gives false, so an outage of the progress record does not end a running deploy.
  // The failure check below has to precede the terminal one, or this deployment's own failure
  // would be dropped as an old record.
  if (!record) return false;
  if (auto failure = serviceDeploymentFailure(deployStart, *record)) return fail(*failure);
  if (!final && serviceDeployStatusTerminal(*record)) return false;  // left from an earlier run
  if (onStatus) {
    auto replacement = coarseServiceProgressEstimate(elapsed, *record);
    onStatus(replacement ? *replacement : *record);
  }
  return true;
}

Status deployServiceWithProgress(const ServiceTarget& target, const Context& ctx,
                                 const ServiceStatusCallback& onStatus,
                                 const DeployServiceRequest& request) {
  auto [deployCtx, cancelDeploy] = Context::withCancel(ctx);
  DeployOutcome outcome;
  // The thread uses this function's locals by reference, which holds only because joiner, declared
  // after them, is destroyed first and waits for it.
  std::thread deploying([&, deployCtx = deployCtx] {
    Status st = target.host.postHostJSON(deployCtx, &target.host.deploymentClient(),
                                         servicePath(target, "deploy"), request, target.userID);
    std::lock_guard lock(outcome.mu);
    outcome.result = std::move(st);
    outcome.changed.notify_all();
  });
  // Whatever way this returns, the request in flight is ended and its thread joined.
  struct Joiner {
    CancelFunc& cancel;
    std::thread& thread;
    ~Joiner() {
      // Cancelling comes first: join alone would wait until the request ended by itself.
      cancel();
      thread.join();
    }
  } joiner{cancelDeploy, deploying};

  // An ended context has to break the wait below. Taking the lock before notifying keeps the
  // signal from falling between the waiter's check and its sleep.
  auto wake = ctx.onDone([&] {
    std::lock_guard lock(outcome.mu);
    outcome.changed.notify_all();
  });

  // The steady clock drives ticks and elapsed time; the wall-clock deployStart is what the host's
  // record is compared with.
  const auto startedAt = SteadyClock::now();
  const Time deployStart = Time::now();
  const std::string serviceID(request.ServiceID);
  auto nextTick = startedAt + target.timings.jobPoll;
  while (true) {
    std::optional<Status> result;
    {
      std::unique_lock lock(outcome.mu);
      outcome.changed.wait_until(lock, nextTick,
                                 [&] { return outcome.result.has_value() || ctx.done(); });
      // An ended context is reported ahead of an answer that arrived meanwhile.
      if (auto err = ctx.err()) return fail(*err);
      result = outcome.result;
    }
    const Elapsed elapsed = SteadyClock::now() - startedAt;
    if (result) {
      // One last read lets onStatus see the end state. The request's own error is returned ahead
      // of a failure in the record, and an unreadable record does not spoil a deploy that
      // succeeded.
      auto last = emitServiceDeployProgress(target, ctx, serviceID, deployStart, elapsed,
                                            /*final=*/true, onStatus);
      if (!*result) return *result;
      if (!last) return fail(last.error());
      return {};
    }
    if (SteadyClock::now() < nextTick) continue;  // woken early, nothing happened
    // Ticks missed while a slow poll ran are dropped, as a ticker does.
    while (nextTick <= SteadyClock::now())
      nextTick += target.timings.jobPoll;
    // With ticks 2 s apart, a poll lasting from second 2 to 7 is followed at once by one at 7, and
    // the next is due at 8; the ticks at 4 and 6 are not made up separately.
    auto used = emitServiceDeployProgress(target, ctx, serviceID, deployStart, elapsed,
                                          /*final=*/false, onStatus);
    if (!used) return fail(used.error());
    if (!*used && onStatus) onStatus(estimatedServiceStatusAt(elapsed, ""));
  }
}

Result<bool> followServiceDeploy(const ServiceTarget& target, const Context& ctx,
                                 const ServiceStatusCallback& onStatus, const Time& sentAt) {
  const auto followed = SteadyClock::now();
  Outage reads(target.timings, target.weather, kActionServiceStart);
  while (true) {
    auto record = rideOut(ctx, reads,
                          [&] { return fetchServiceDeployProgress(target, ctx, kModelServiceID); });
    if (auto err = ctx.err()) return fail(*err);
    if (!record && hostFaultOf(record.error()) == HostFault::Unknown) return false;
    if (!record) return fail(record.error());
    // A deploy still going is the one sent last, ours. An ended one is ours only if it began once
    // ours was sent (the host counts whole seconds on the home server's clock), and, ended well,
    // only while the pod runs the service: a record left by an earlier deploy is not.
    if (serviceDeployStatusTerminal(*record)) {
      // A deploy sent at 100.7 s is compared as 100: a record started at 100 counts as ours, one
      // at 99 does not, and false tells the caller to send again.
      if (record->StartedAt < sentAt.unixSeconds()) return false;
      if (auto failure = serviceDeploymentFailure(sentAt, *record)) return fail(*failure);
      auto pod = rideOut(ctx, reads, [&] {
        return fetchProcessStatus(target.host, ctx, target.userID, target.serialNumber);
      });
      if (auto err = ctx.err()) return fail(*err);
      if (!pod.ok()) return fail(*pod.error);
      // A pod answer without a service list counts as not running.
      return pod.value.services && pod.value.services->contains(std::string(kModelServiceID));
    }
    if (onStatus) {
      auto replacement = coarseServiceProgressEstimate(SteadyClock::now() - followed, *record);
      onStatus(replacement ? *replacement : *record);
    }
    if (auto st = ctx.sleep(target.timings.jobPoll); !st) return fail(st.error());
  }
}

Status waitHealthyWithProgress(const ServiceTarget& target, const Context& ctx,
                               const HealthTickCallback& onTick, const Time& deployStart) {
  const auto began = SteadyClock::now();
  // There is no time limit here: the loop ends with a listed model, a failure of this deployment
  // or the end of the context.
  while (true) {
    if (probeHealthy(target, ctx)) return {};
    if (!deployStart.isZero()) {
      auto record = fetchServiceDeployProgress(target, ctx, kModelServiceID);
      // A record that can't be read is passed over; the next round reads it again.
      if (record) {
        if (auto failure = serviceDeploymentFailure(deployStart, *record)) return fail(*failure);
      }
    }
    if (onTick) onTick(SteadyClock::now() - began);
    if (auto st = ctx.sleep(target.timings.healthProbe); !st) return st;
  }
}

std::string serviceStartFailureDetail(const ServiceTarget& target, const Error& deployError,
                                      const Time& deployStart) {
  std::string text = isBlank(deployError.text()) ? "模型服务启动失败" : deployError.text();
  // The caller's context may have ended with the failure: ask under a limit of our own.
  auto [ctx, cancel] = Context::withTimeout({}, target.timings.failureDetail);
  auto record = fetchServiceDeployProgress(target, ctx, kModelServiceID);
  cancel();
  // The host's error replaces the text only when it comes from this deployment's record; an
  // unreadable, blank or older one leaves the text chosen above.
  if (record && !isBlank(record->Error) &&
      serviceProgressBelongsToDeployment(deployStart, *record)) {
    text = record->Error;
  }
  return normalizeHostErrorMessage(text);
}

}  // namespace dsx
