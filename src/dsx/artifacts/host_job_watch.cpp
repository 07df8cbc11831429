/*
 * Records a followed job in the run's HostJobs and settles its fate when a wait or poll fails.
 * Both failure paths go through abandonIfEnded, whose `left_` flag makes the destructor keep the
 * entry.
 */
#include "dsx/artifacts/host_job_watch.hpp"

namespace dsx {

HostJobWatch::~HostJobWatch() {
  if (deps_.jobs && !job_.empty() && !left_) deps_.jobs->ended(step_);
}

void HostJobWatch::following(const std::string& jobID) {
  if (jobID.empty() || jobID == job_) return;
  job_ = jobID;
  if (deps_.jobs) deps_.jobs->started(step_, job_);
}

Status HostJobWatch::waitForNextPoll(const Context& ctx, CancelCall cancel) {
  auto waited = ctx.sleep(deps_.timings.jobPoll);
  if (!waited) abandonIfEnded(ctx, std::move(cancel));
  return waited;
}

Result<bool> HostJobWatch::afterFailedPoll(const Context& ctx, const Error& failure, Outage& polls,
                                           CancelCall cancel) {
  // Tested before the retry, so a poll cut short by ctx is not waited out as weather.
  if (ctx.done()) {
    abandonIfEnded(ctx, std::move(cancel));
    return fail(failure);
  }
  if (auto st = polls.retry(ctx, failure, /*unknownIsWeather=*/true); !st) {
    abandonIfEnded(ctx, std::move(cancel));
    return fail(st.error());
  }
  // True makes the caller request the job again, false poll the same id.
  return hostFaultOf(failure) == HostFault::Unknown;
}

void HostJobWatch::abandonIfEnded(const Context& ctx, CancelCall cancel) {
  if (!ctx.done()) return;
  if (deps_.jobs && deps_.jobs->leaving()) {
    left_ = true;
    return;
  }
  deps_.canceller.send(std::move(cancel));
}

}  // namespace dsx
