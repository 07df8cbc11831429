#include "dsx/artifacts/download_job_loop.hpp"

#include "core/strings.hpp"
#include "dsx/artifacts/artifact_preparation.hpp"
#include "dsx/artifacts/stall_watch.hpp"

namespace dsx {

std::string jobFailureText(std::string_view error, std::string_view message,
                           std::string_view fallback) {
  if (!isBlank(error)) return trimmed(error);
  if (!isBlank(message)) return trimmed(message);
  return std::string(fallback);
}

Status runDownloadJob(const ArtifactDeps& deps, const Context& ctx, std::string_view userID,
                      ArtifactPrepareResponse first, const DownloadSnapshot& snapshot,
                      DownloadJobTexts texts, const ProgressSink& sink) {
  ArtifactPrepareResponse answer = std::move(first);
  StallWatch stall(deps.timings.transferStall, kWaitingForDownload);
  auto tell = [&] {
    if (sink) sink(stall.look(snapshot(answer), SteadyClock::now()));
  };
  tell();
  for (;;) {
    if (answer.Status == kJobSucceeded) return {};
    if (answer.Status == kJobFailed || answer.Status == kJobCanceled) {
      return fail(jobFailureText(answer.Error, answer.Message, texts.failure));
    }
    if (isBlank(answer.JobID)) return fail(std::string(texts.missingJob));

    auto cancel = [&host = deps.host, user = std::string(userID),
                   job = answer.JobID](const Context& cancelCtx) {
      (void)postArtifactPreparationCancel(host, cancelCtx, user, job);
    };
    if (auto waited = waitForNextPoll(ctx, deps.timings, deps.canceller, cancel); !waited) {
      return waited;
    }

    auto polled = fetchArtifactPreparation(deps.host, ctx, userID, answer.JobID);
    if (!polled) {
      abandonIfEnded(ctx, deps.canceller, cancel);
      return fail(polled.error());
    }
    answer = std::move(*polled);
    tell();
  }
}

}  // namespace dsx
