/*
 * Keeps a run's host jobs as a list on its record, changed through updateRecord and looked up on a
 * fresh copy.
 */
#include "dsx/pipeline/record_host_jobs.hpp"

#include <algorithm>

namespace dsx {

namespace {

auto stepIs(std::string_view step) {
  return [step](const HostJob& job) { return job.Step == step; };
}

}  // namespace

std::optional<std::string> RecordHostJobs::find(std::string_view step) const {
  auto r = state_.copyRecord(id_);
  if (!r) return std::nullopt;
  auto it = std::find_if(r->HostJobs.begin(), r->HostJobs.end(), stepIs(step));
  if (it == r->HostJobs.end()) return std::nullopt;
  return it->ID;
}

void RecordHostJobs::started(std::string_view step, const std::string& jobID) {
  state_.updateRecord(id_, [&](DeploymentRecord& r) {
    // Dropping the step's old entry first matters because find returns the first match: a leftover
    // would hide the new ID.
    std::erase_if(r.HostJobs, stepIs(step));
    r.HostJobs.push_back({.Step = std::string(step), .ID = jobID});
  });
}

void RecordHostJobs::ended(std::string_view step) {
  state_.updateRecord(id_, [&](DeploymentRecord& r) { std::erase_if(r.HostJobs, stepIs(step)); });
}

bool RecordHostJobs::leaving() const {
  if (!stopping_.done()) return false;
  auto r = state_.copyRecord(id_);
  // A record that is gone or no longer blocks deployment gives false even during shutdown.
  return r && statusBlocksDeployment(r->Status);
}

}  // namespace dsx
