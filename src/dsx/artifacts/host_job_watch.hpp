// HostJobWatch: one host job a step polls to its end (a download onto the network drive, an image
// load into a pod), kept in the run's HostJobs under the step's name while it goes.
//
// The step first asks previous(): a job the run had under way when the service stopped is
// followed, not started again; a question about it that fails for a moment is asked again
// (host_weather.hpp), since a failed read is no answer: only a job the host says it does not know
// (404), or one that failed or was cancelled, is started afresh. When the step's context ends while
// the job goes (between polls or during one), the job is abandoned: its cancel request goes out
// through the JobCanceller and the step returns at once; a run that leaves because the service
// stops (HostJobs::leaving) leaves the job going instead, and kept, for the run that goes on after
// the restart. Any other end of the step forgets the job. Without HostJobs (a step run on its own)
// nothing is kept or followed.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "dsx/artifacts/artifact_deps.hpp"
#include "dsx/artifacts/artifact_progress.hpp"
#include "dsx/artifacts/job_canceller.hpp"
#include "dsx/hostbridge/host_fault.hpp"
#include "dsx/hostbridge/host_weather.hpp"

namespace dsx {

class HostJobWatch {
 public:
  // action: what the job does, as a wait for the host says it.
  HostJobWatch(const ArtifactDeps& deps, std::string_view step, std::string_view action)
      : deps_(deps), step_(step), action_(action) {}
  // Forgets the job, unless it was left going for the restart.
  ~HostJobWatch();
  HostJobWatch(const HostJobWatch&) = delete;
  HostJobWatch& operator=(const HostJobWatch&) = delete;

  // The job the run had under way for this step when the service stopped, as poll(ctx, jobID)
  // answers it now, when it still goes or has succeeded (its job id filled in when the answer
  // leaves it out); nullopt when there is none to follow, ctx's error when ctx ended meanwhile.
  template <class Answer, class Poll>
  Result<std::optional<Answer>> previous(const Context& ctx, const Poll& poll) const {
    auto job = deps_.jobs ? deps_.jobs->find(step_) : std::nullopt;
    if (!job) return std::nullopt;
    Outage outage(deps_.timings, deps_.weather, action_);
    Result<Answer> polled = poll(ctx, *job);
    while (!polled && isTransient(polled.error())) {
      if (auto st = outage.retry(ctx, polled.error()); !st) return fail(st.error());
      polled = poll(ctx, *job);
    }
    outage.cleared();
    if (auto err = ctx.err()) return fail(*err);
    if (!polled || polled->Status == kJobFailed || polled->Status == kJobCanceled)
      return std::nullopt;
    if (polled->JobID.empty()) polled->JobID = *job;
    // The step's work began before the restart: timed from when it was asked for.
    if (deps_.steps) deps_.steps->takenUp(beganAt(deps_.jobs->sentAt(step_)));
    return std::optional<Answer>(std::move(*polled));
  }
  // The step follows the host job id from now on.
  void following(const std::string& jobID);

  // The wait between two polls: Timings::jobPoll, or until ctx ends; then the job is abandoned
  // (abandonIfEnded) and ctx's error returned without waiting for the host.
  Status waitForNextPoll(const Context& ctx, CancelCall cancel);
  // After a poll of the job that failed: when ctx has ended, the job is abandoned and ctx's error
  // returned; a failure that is weather is waited out (polls; the job runs on meanwhile), and the
  // answer is whether the host forgot the job (404: it restarted), which the step then asks for
  // again; any other failure, or weather past the outage bound, is returned.
  Result<bool> afterFailedPoll(const Context& ctx, const Error& failure, Outage& polls,
                               CancelCall cancel);
  // When ctx has ended, abandons the job: cancel goes out through the JobCanceller, unless the run
  // leaves for a restart. Does nothing while ctx is live: a poll that merely failed leaves the job
  // alone.
  void abandonIfEnded(const Context& ctx, CancelCall cancel);

 private:
  const ArtifactDeps& deps_;
  const std::string step_;
  const std::string_view action_;
  std::string job_;    // the job followed, "" before the first
  bool left_ = false;  // left going for the restart
};

}  // namespace dsx
