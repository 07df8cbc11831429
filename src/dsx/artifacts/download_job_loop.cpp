/*
 * Takes up the job left from an earlier run or requests a new one, then loops until the job ends,
 * fails or ctx ends. Each request or successful poll replaces `answer`, and every turn tests it in
 * a fixed order: end states, missing id, standstill, and only then the wait and the next poll.
 * HostJobWatch holds the job id and judges failed polls, while requests and polls ride out host
 * trouble on separate Outage objects.
 */
#include "dsx/artifacts/download_job_loop.hpp"

#include "core/strings.hpp"
#include "dsx/artifacts/artifact_preparation.hpp"
#include "dsx/artifacts/host_job_watch.hpp"
#include "dsx/artifacts/stall_watch.hpp"

namespace dsx {

// Two texts are built: `shown` passes through readableHostText for the user, `said` keeps the
// trimmed raw words as the cause. With a blank error and the message " disk full ", the cause is
// "disk full"; with both blank it is the fallback.
Error jobFailure(std::string_view error, std::string_view message, std::string_view fallback) {
  std::string said = !isBlank(error) ? trimmed(error) : trimmed(message);
  std::string shown = readableHostText(error, readableHostText(message, fallback));
  return Error::withCause(std::move(shown), ErrorKind::Permanent,
                          Error(said.empty() ? std::string(fallback) : said));
}

namespace {

// Whether the job's bytes have stood still for the restart bound, while it still has bytes to
// move.
class Progressless {
 public:
  explicit Progressless(SteadyClock::duration after) : after_(after) {}
  bool look(const ArtifactPrepareResponse& answer, SteadyClock::time_point now) {
    // Any change of the byte count, even downwards, restarts the clock, as does an unknown total
    // or a job with all its bytes in. A job at 40 of 100 bytes returns true once 40 has been seen
    // for `after_`.
    if (answer.TotalBytes <= 0 || answer.CurrentBytes >= answer.TotalBytes ||
        answer.CurrentBytes != bytes_ || !seen_) {
      seen_ = true;
      bytes_ = answer.CurrentBytes;
      movedAt_ = now;
      return false;
    }
    return now - movedAt_ >= after_;
  }
  // The next look starts a new clock, even if a new job reports the same byte count as the old
  // one.
  void reset() { seen_ = false; }

 private:
  const SteadyClock::duration after_;
  bool seen_ = false;
  int64_t bytes_ = 0;
  SteadyClock::time_point movedAt_{};
};

}  // namespace

Status runDownloadJob(const ArtifactDeps& deps, const Context& ctx, std::string_view userID,
                      std::string_view step, const ArtifactMap& artifacts,
                      const DownloadSnapshot& snapshot, DownloadJobTexts texts,
                      const ProgressSink& sink) {
  HostJobWatch watch(deps, step, texts.action);
  Outage requests(deps.timings, deps.weather, texts.action);
  Outage polls(deps.timings, deps.weather, texts.action);
  auto request = [&] {
    return rideOut(ctx, requests, [&] {
      return requestArtifactPreparation(deps.host, ctx, userID, artifactNamespace(),
                                        kArtifactStoragePath, artifacts, true);
    });
  };
  auto previous =
      watch.previous<ArtifactPrepareResponse>(ctx, [&](const Context& c, const std::string& job) {
        return fetchArtifactPreparation(deps.host, c, userID, job);
      });
  if (!previous) return fail(previous.error());
  ArtifactPrepareResponse answer;
  if (*previous) {
    answer = std::move(**previous);
  } else {
    auto started = request();
    if (!started) return fail(started.error());
    answer = std::move(*started);
  }
  StallWatch stall(deps.timings.transferStall, kWaitingForDownload);
  Progressless standing(deps.timings.downloadRestart);
  // Counts standstills: with downloadRestarts at 2, the first two ask for the job again and the
  // third fails.
  int restarts = 0;
  auto tell = [&] {
    if (sink) sink(stall.look(snapshot(answer), SteadyClock::now()));
  };
  tell();
  for (;;) {
    if (answer.Status == kJobSucceeded) return {};
    if (answer.Status == kJobFailed || answer.Status == kJobCanceled) {
      return fail(jobFailure(answer.Error, answer.Message, texts.failure));
    }
    if (isBlank(answer.JobID)) return fail(std::string(texts.missingJob));
    watch.following(answer.JobID);

    // Holds its own copies of user and job, since the canceller may run it after this function has
    // returned; host is only referenced.
    auto cancel = [&host = deps.host, user = std::string(userID),
                   job = answer.JobID](const Context& cancelCtx) {
      (void)postArtifactPreparationCancel(host, cancelCtx, user, job);
    };
    if (standing.look(answer, SteadyClock::now())) {
      // A job that no longer moves is asked for afresh: the drive keeps what it has.
      if (++restarts > deps.timings.downloadRestarts) {
        deps.canceller.send(cancel);
        return fail(std::string(kDownloadKeepsStalling));
      }
      deps.canceller.send(cancel);
      auto again = request();
      if (!again) return fail(again.error());
      answer = std::move(*again);
      standing.reset();
      tell();
      continue;
    }
    if (auto waited = watch.waitForNextPoll(ctx, cancel); !waited) return waited;

    auto polled = fetchArtifactPreparation(deps.host, ctx, userID, answer.JobID);
    if (!polled) {
      auto forgotten = watch.afterFailedPoll(ctx, polled.error(), polls, cancel);
      if (!forgotten) return fail(forgotten.error());
      if (*forgotten) {
        // The host forgot the job (it restarted): the same files are asked for again.
        auto again = request();
        if (!again) return fail(again.error());
        answer = std::move(*again);
        tell();
      }
      // Unless the job was asked for again, `answer` is still the last good one, so the same id is
      // polled after another wait.
      continue;
    }
    polls.cleared();
    answer = std::move(*polled);
    tell();
  }
}

}  // namespace dsx
