// The download-job loop: starts a network-drive download job and drives it to its end.
//
// Written once for every download (model files, runtime image archive, cache archive); each
// caller brings the files, how a host answer becomes a progress snapshot, and its own two failure
// texts. The job is kept in the run's HostJobs under the caller's step name (HostJobWatch): a job
// the run had under way when the service stopped is followed while the host still knows it (its
// poll answers and it has not failed or been cancelled), and a new one started otherwise.
//
// From the first answer on, every answer is reported once, in order, including the last (one that
// has moved no byte for Timings::transferStall says the download stalls: StallWatch):
//   - status "succeeded": done;
//   - status "failed" or "canceled": fails with the answer's error (trimmed), else its message
//     (trimmed), else texts.failure;
//   - a blank job id: fails with texts.missingJob (nothing to poll);
//   - otherwise waits Timings::jobPoll and polls the job under ctx. A failed poll is the loop's
//     error (no cancel is sent while ctx is live: the job may well be fine). If ctx ends during
//     the wait or a poll, the job is abandoned (HostJobWatch) and ctx's error is returned at once.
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
  std::string_view failure;     // the job failed without saying why
  std::string_view missingJob;  // the job neither ended nor has an id to poll
};

// Downloads artifacts onto the drive (verified), as the step named step.
Status runDownloadJob(const ArtifactDeps& deps, const Context& ctx, std::string_view userID,
                      std::string_view step, const ArtifactMap& artifacts,
                      const DownloadSnapshot& snapshot, DownloadJobTexts texts,
                      const ProgressSink& sink);

// The failure text of an ended host job: its error, else its message (both trimmed), else
// fallback.
std::string jobFailureText(std::string_view error, std::string_view message,
                           std::string_view fallback);

}  // namespace dsx
