// The download-job loop: starts a network-drive download job and drives it to its end.
//
// Written once for every download (model files, runtime image archive, cache archive); each
// caller brings the files, how a host answer becomes a progress snapshot, and its own texts. The
// job is kept in the run's HostJobs under the caller's step name (HostJobWatch): a job the run had
// under way when the service stopped is followed while the host still knows it (its poll answers
// and it has not failed or been cancelled), and a new one started otherwise.
//
// From the first answer on, every answer is reported once, in order, including the last (one that
// has moved no byte for Timings::transferStall says the download stalls: StallWatch):
//   - status "succeeded": done;
//   - status "failed" or "canceled": fails with the answer's error, else its message, where the
//     host wrote them for people, else texts.failure (jobFailure);
//   - a blank job id: fails with texts.missingJob (nothing to poll);
//   - otherwise waits Timings::jobPoll and polls the job under ctx.
// The host's weather is ridden out (host_weather.hpp): a poll that fails for a moment is made
// again while the job runs on; a job the host no longer knows (404: the host bridge restarted) is
// asked for again, the drive keeping what is done; a job whose bytes have not moved for
// Timings::downloadRestart is cancelled and asked for again, at most Timings::downloadRestarts
// times, and then fails with kDownloadKeepsStalling. If ctx ends during a wait or a poll, the job
// is abandoned (HostJobWatch) and ctx's error is returned at once.
// Status words are compared exactly: "Succeeded" still runs.
#pragma once

#include <functional>
#include <string_view>

#include "core/context.hpp"
#include "core/error.hpp"
#include "dsx/artifacts/artifact_deps.hpp"
#include "dsx/artifacts/artifact_progress.hpp"
#include "dsx/hostbridge/wire.hpp"

namespace dsx {

using DownloadSnapshot = std::function<ArtifactProgress(const ArtifactPrepareResponse&)>;

struct DownloadJobTexts {
  std::string_view action;      // what the download does, as a wait for the host says it
  std::string_view failure;     // the job failed without saying why
  std::string_view missingJob;  // the job neither ended nor has an id to poll
};

inline constexpr std::string_view kDownloadKeepsStalling =
    "网络存储的下载任务多次长时间没有进展，已停止等待";

// Downloads artifacts onto the drive (verified), as the step named step.
Status runDownloadJob(const ArtifactDeps& deps, const Context& ctx, std::string_view userID,
                      std::string_view step, const ArtifactMap& artifacts,
                      const DownloadSnapshot& snapshot, DownloadJobTexts texts,
                      const ProgressSink& sink);

// The failure of an ended host job: its error, else its message, where the host wrote them for
// people (readableHostText), else fallback; what the host said is kept as the cause.
Error jobFailure(std::string_view error, std::string_view message, std::string_view fallback);

}  // namespace dsx
