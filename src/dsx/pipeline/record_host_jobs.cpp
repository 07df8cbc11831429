/*
 * Keeps a run's host jobs in two places: on its record, which lookups read afresh each time, and
 * in a list of its own, which the final cancelling works from. Starting or ending a job changes
 * the record first and then the list, whether or not the record took the change. So a job begun
 * just as the record was finished or deleted can still be cancelled.
 */
#include "dsx/pipeline/record_host_jobs.hpp"

#include <algorithm>

#include "core/strings.hpp"
#include "dsx/artifacts/artifact_preparation.hpp"
#include "dsx/artifacts/image_load.hpp"

namespace dsx {

namespace {

auto stepIs(std::string_view step) {
  return [step](const HostJob& job) { return job.Step == step; };
}

}  // namespace

// A run taken up again starts with the jobs its record already lists, so they too are cancelled if
// it ends without settling them.
RecordHostJobs::RecordHostJobs(DeploymentState& state, std::string id, Context stopping)
    : state_(state), id_(std::move(id)), stopping_(std::move(stopping)) {
  if (auto r = state_.copyRecord(id_)) listed_ = r->HostJobs;
}

std::optional<std::string> RecordHostJobs::find(std::string_view step) const {
  auto r = state_.copyRecord(id_);
  if (!r) return std::nullopt;
  auto it = std::find_if(r->HostJobs.begin(), r->HostJobs.end(), stepIs(step));
  if (it == r->HostJobs.end()) return std::nullopt;
  return it->ID;
}

// A SentAt of 0 or less counts as no known time, the same as no job.
std::optional<Time> RecordHostJobs::sentAt(std::string_view step) const {
  auto r = state_.copyRecord(id_);
  if (!r) return std::nullopt;
  auto it = std::find_if(r->HostJobs.begin(), r->HostJobs.end(), stepIs(step));
  if (it == r->HostJobs.end() || it->SentAt <= 0) return std::nullopt;
  return Time::fromUnix(it->SentAt);
}

// Leaves one entry per step: a job first sent at 1000 and sent again at 1600 gets the new ID but
// keeps SentAt 1000.
void RecordHostJobs::started(std::string_view step, const std::string& jobID) {
  // The work asked for again under the same step keeps the time it was first asked for.
  auto kept = std::find_if(listed_.begin(), listed_.end(), stepIs(step));
  HostJob job{.Step = std::string(step),
              .ID = jobID,
              .SentAt = kept != listed_.end() && kept->SentAt > 0 ? kept->SentAt
                                                                  : Time::now().unixSeconds()};
  state_.updateRecord(id_, [&](DeploymentRecord& r) {
    std::erase_if(r.HostJobs, stepIs(step));
    r.HostJobs.push_back(job);
  });
  std::erase_if(listed_, stepIs(step));
  listed_.push_back(std::move(job));
}

void RecordHostJobs::ended(std::string_view step) {
  state_.updateRecord(id_, [&](DeploymentRecord& r) { std::erase_if(r.HostJobs, stepIs(step)); });
  std::erase_if(listed_, stepIs(step));
}

void RecordHostJobs::cancelLeft(const ArtifactDeps& deps, const std::string& serialNumber,
                                const std::string& userID) {
  // Must come first: jobs left for the next run must not be cancelled.
  if (leaving()) return;
  for (const auto& job : listed_) {
    if (isOneOf(job.Step, {kJobModelDownload, kJobImageDownload, kJobCacheDownload})) {
      // The IDs are captured by value because listed_ is cleared below; the host is held by
      // reference and must outlive the request.
      deps.canceller.send([&host = deps.host, userID, id = job.ID](const Context& ctx) {
        (void)postArtifactPreparationCancel(host, ctx, userID, id);
      });
    } else if (job.Step == kJobImageLoad) {
      deps.canceller.send(
          [&host = deps.host, serialNumber, userID, id = job.ID](const Context& ctx) {
            (void)postImageLoadCancel(host, ctx, serialNumber, userID, id);
          });
    }
  }
  listed_.clear();
}

// False once the record is gone or its status no longer blocks a deployment, even during shutdown;
// cancelLeft then cancels as usual.
bool RecordHostJobs::leaving() const {
  if (!stopping_.done()) return false;
  auto r = state_.copyRecord(id_);
  return r && statusBlocksDeployment(r->Status);
}

}  // namespace dsx
