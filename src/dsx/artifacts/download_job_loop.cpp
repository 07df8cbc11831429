/*
 * Drives one download job to its end: it picks up an earlier job or starts a new one, then
 * alternates between waiting and polling until the host reports success, failure or cancellation.
 * The latest answer is the shared state: snapshots, the job id and the end test are all read from
 * it.
 */
#include "dsx/artifacts/download_job_loop.hpp"

#include "core/strings.hpp"
#include "dsx/artifacts/artifact_preparation.hpp"
#include "dsx/artifacts/host_job_watch.hpp"
#include "dsx/artifacts/stall_watch.hpp"

namespace dsx {

// Blank text counts as absent, so an error of only spaces gives way to the message, and then to
// the fallback.
std::string jobFailureText(std::string_view error, std::string_view message,
                           std::string_view fallback) {
  if (!isBlank(error)) return trimmed(error);
  if (!isBlank(message)) return trimmed(message);
  return std::string(fallback);
}

Status runDownloadJob(const ArtifactDeps& deps, const Context& ctx, std::string_view userID,
                      std::string_view step, const ArtifactMap& artifacts,
                      const DownloadSnapshot& snapshot, DownloadJobTexts texts,
                      const ProgressSink& sink) {
  HostJobWatch watch(deps, step);
  auto previous =
      watch.previous<ArtifactPrepareResponse>(ctx, [&](const Context& c, const std::string& job) {
        return fetchArtifactPreparation(deps.host, c, userID, job);
      });
  if (!previous) return fail(previous.error());
  ArtifactPrepareResponse answer;
  if (*previous) {
    // An earlier job's answer takes the place of a start request, so no second job is requested.
    answer = std::move(**previous);
  } else {
    auto started = requestArtifactPreparation(deps.host, ctx, userID, artifactNamespace(),
                                              kArtifactStoragePath, artifacts, true);
    if (!started) return fail(started.error());
    answer = std::move(*started);
  }
  StallWatch stall(deps.timings.transferStall, kWaitingForDownload);
  auto tell = [&] {
    if (sink) sink(stall.look(snapshot(answer), SteadyClock::now()));
  };
  // Reported before the loop, so even a job that has already ended yields one snapshot.
  tell();
  for (;;) {
    if (answer.Status == kJobSucceeded) return {};
    if (answer.Status == kJobFailed || answer.Status == kJobCanceled) {
      return fail(jobFailureText(answer.Error, answer.Message, texts.failure));
    }
    // Tested after the end states, since only a job that still runs needs an id to be polled.
    if (isBlank(answer.JobID)) return fail(std::string(texts.missingJob));
    watch.following(answer.JobID);

    // Owns copies of the user and job id, so it doesn't depend on answer, which the next poll
    // overwrites. It uses the context it is given, as ctx may have ended by then, and ignores the
    // outcome.
    auto cancel = [&host = deps.host, user = std::string(userID),
                   job = answer.JobID](const Context& cancelCtx) {
      (void)postArtifactPreparationCancel(host, cancelCtx, user, job);
    };
    if (auto waited = watch.waitForNextPoll(ctx, cancel); !waited) return waited;

    auto polled = fetchArtifactPreparation(deps.host, ctx, userID, answer.JobID);
    if (!polled) {
      // The poll may have failed because ctx ended, so the watch gets the cancel action here too;
      // the poll's error is returned either way.
      watch.abandonIfEnded(ctx, cancel);
      return fail(polled.error());
    }
    answer = std::move(*polled);
    tell();
  }
}

}  // namespace dsx
