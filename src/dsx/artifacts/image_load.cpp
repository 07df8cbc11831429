/*
 * Asks the host to load the runtime image into a pod, or takes up a load already under way, then
 * polls the job until it ends and returns the ready status of the drive. Whatever the host last
 * said, from the earlier job, the load call or a poll, is held in one variable, answer, and that
 * decides whether the loop goes on, fails or ends. HostJobWatch is told the job's id before each
 * wait, so that the wait and the handling of a failed poll concern the load now followed. An
 * archive missing from the drive leaves as nullopt, apart from the errors.
 */
#include "dsx/artifacts/image_load.hpp"

#include "core/strings.hpp"
#include "dsx/artifacts/artifact_preparation.hpp"
#include "dsx/artifacts/download_job_loop.hpp"
#include "dsx/artifacts/host_job_watch.hpp"
#include "dsx/artifacts/runtime_image_progress.hpp"
#include "dsx/artifacts/stall_watch.hpp"
#include "dsx/hostbridge/host_job_call.hpp"
#include "dsx/hostbridge/host_weather.hpp"

namespace dsx {

namespace {

// Built by appending into one string: GCC 12 warns (-Wrestrict) about chained concatenation.
std::string loadPath(std::string_view sn, std::string_view rest = {}) {
  std::string path = "/devices/";
  path += escapePathSegment(sn);
  path += "/images/load";
  path += rest;
  return path;
}

// Job "j1" with rest "/cancel" ends in "/images/load/j1/cancel". The job id is escaped but rest is
// appended as it stands, so rest has to bring its own leading slash.
std::string imageLoadJobPath(std::string_view sn, std::string_view job,
                             std::string_view rest = {}) {
  std::string tail = "/";
  tail += escapePathSegment(job);
  tail += rest;
  return loadPath(sn, tail);
}

}  // namespace

ImageLoadRequest runtimeImageLoadRequest(const RuntimeImageDescriptor& image) {
  ImageLoadRequest req;
  req.StoragePath = std::string(kArtifactStoragePath);
  req.Image = trimmed(image.Image);
  if (req.Image.empty()) req.Image = releaseImageReference();
  req.ImageID = image.ImageID;
  req.Name = image.Name;
  req.Size = image.Size;
  req.SHA256 = image.SHA256;
  req.Async = true;
  return req;
}

bool runtimeImageArchiveUnavailable(const Error& err) {
  std::string text = toLower(trim(err.detail()));  // the host's own words are the cause
  // The text was lower-cased above, so a part added here has to be in lower case too, or it never
  // matches.
  auto has = [&text](std::string_view part) { return text.find(part) != std::string::npos; };
  return has("image archive is missing") || (has("image archive") && has("invalid size")) ||
         has("运行镜像归档不存在") || has("运行镜像归档缺失");
}

Result<ImageLoadResponse> fetchImageLoad(HostBridge& host, const Context& ctx,
                                         std::string_view serialNumber, std::string_view userID,
                                         std::string_view job) {
  return hostJobCall<ImageLoadResponse>(host, ctx, "GET", imageLoadJobPath(serialNumber, job),
                                        std::nullopt, userID, {200}, "image load status host");
}

Result<ImageLoadResponse> postImageLoadCancel(HostBridge& host, const Context& ctx,
                                              std::string_view serialNumber,
                                              std::string_view userID, std::string_view job) {
  return hostJobCall<ImageLoadResponse>(host, ctx, "POST",
                                        imageLoadJobPath(serialNumber, job, "/cancel"),
                                        std::nullopt, userID, {200}, "image load cancel host");
}

Result<std::optional<ArtifactStatus>> loadRuntimeImageWithProgress(
    const ArtifactDeps& deps, const Context& ctx, std::string_view serialNumber,
    std::string_view userID, const ProgressSink& sink, const RuntimeImageDescriptor& image,
    const ImageLoadRequest& request) {
  HostJobWatch watch(deps, kJobImageLoad, kActionImageLoad);
  // Declared outside the loop so that it lasts from one failed poll to the next; a good poll
  // clears it.
  Outage polls(deps.timings, deps.weather, kActionImageLoad);
  // Asks the pod to load the image; nullopt when the archive is not on the drive.
  auto start = [&]() -> Result<std::optional<ImageLoadResponse>> {
    ImageLoadResponse started;
    auto st = riding(deps, ctx, kActionImageLoad, [&] {
      return deps.host.postHostJSON(ctx, &deps.host.deploymentClient(), loadPath(serialNumber),
                                    request, userID, &started);
    });
    // Only the missing archive becomes a value (an empty optional); every other refusal stays an
    // error. Callers therefore test twice, first the Result, then the optional inside it.
    if (!st) {
      if (runtimeImageArchiveUnavailable(st.error())) return std::nullopt;
      return fail(st.error());
    }
    return std::optional<ImageLoadResponse>(std::move(started));
  };
  auto previous =
      watch.previous<ImageLoadResponse>(ctx, [&](const Context& c, const std::string& job) {
        return fetchImageLoad(deps.host, c, serialNumber, userID, job);
      });
  if (!previous) return fail(previous.error());
  ImageLoadResponse answer;
  // An empty optional means there is no earlier load to follow, and only then is a new one asked
  // for.
  if (*previous) {
    answer = std::move(**previous);
  } else {
    auto started = start();
    if (!started) return fail(started.error());
    if (!*started) return std::nullopt;
    answer = std::move(**started);
  }
  StallWatch stall(deps.timings.transferStall, kWaitingForImageLoad);
  // Reported before the loop because an answer that is already loaded never enters it and would
  // otherwise go unreported.
  if (sink) sink(stall.look(imageLoadProgress(image, answer), SteadyClock::now()));

  // An answer without a job id cannot be polled, so it skips the loop and is judged by the check
  // after it: loaded passes, anything but loaded or succeeded fails as unconfirmed. Inside, the
  // end states are tested before the wait, so a job that has ended is neither waited for nor
  // cancelled.
  while (!answer.JobID.empty() && !answer.Loaded) {
    if (answer.Status == kJobSucceeded) break;
    if (answer.Status == kJobFailed || answer.Status == kJobCanceled) {
      return fail(jobFailure(answer.Error, answer.Message, kImageLoadFailed));
    }
    // Repeated on each round, since the last poll or a fresh start() may have put another id into
    // answer.
    watch.following(answer.JobID);
    // The cancel call may run on a thread of its own after this function has returned, so it owns
    // copies of the serial number, user and job id; views into the caller's strings could dangle
    // by then. Only the host is held by reference and has to outlive the request.
    auto cancel = [&host = deps.host, sn = std::string(serialNumber), user = std::string(userID),
                   job = answer.JobID](const Context& cancelCtx) {
      (void)postImageLoadCancel(host, cancelCtx, sn, user, job);
    };
    if (auto waited = watch.waitForNextPoll(ctx, cancel); !waited) return fail(waited.error());
    auto polled = fetchImageLoad(deps.host, ctx, serialNumber, userID, answer.JobID);
    if (!polled) {
      auto forgotten = watch.afterFailedPoll(ctx, polled.error(), polls, cancel);
      if (!forgotten) return fail(forgotten.error());
      if (*forgotten) {
        // The host forgot the load (it restarted): the pod is asked to load the image again.
        auto again = start();
        if (!again) return fail(again.error());
        if (!*again) return std::nullopt;
        answer = std::move(**again);
        if (sink) sink(stall.look(imageLoadProgress(image, answer), SteadyClock::now()));
      }
      // Back to the loop's condition in both cases: after an outage answer is unchanged and the
      // same job is polled again after another wait, while the answer of a fresh load is first
      // tested for having ended.
      continue;
    }
    polls.cleared();
    answer = std::move(*polled);
    if (sink) sink(stall.look(imageLoadProgress(image, answer), SteadyClock::now()));
  }
  if (!answer.Loaded && answer.Status != kJobSucceeded)
    return fail(std::string(kImageLoadUnconfirmed));

  auto status = readyDriveStatus(deps, userID);
  if (!status) return fail(status.error());
  return std::optional<ArtifactStatus>(std::move(*status));
}

}  // namespace dsx
