// RecordHostJobs: a run's HostJobs (artifacts/host_jobs.hpp) kept on its record, in the records
// file, so that the run taken up again after a restart of the service finds them.
#pragma once

#include <string>
#include <vector>

#include "core/context.hpp"
#include "dsx/artifacts/artifact_deps.hpp"
#include "dsx/artifacts/host_jobs.hpp"
#include "dsx/pipeline/deployment_state.hpp"

namespace dsx {

class RecordHostJobs final : public HostJobs {
 public:
  // state: the records as the run sees them; stopping: ends when the service shuts down.
  RecordHostJobs(DeploymentState& state, std::string id, Context stopping);

  std::optional<std::string> find(std::string_view step) const override;
  std::optional<Time> sentAt(std::string_view step) const override;
  void started(std::string_view step, const std::string& jobID) override;
  void ended(std::string_view step) override;
  // The service stops while the record is still under way.
  bool leaving() const override;

  // At the run's end: asks the host to cancel the download and image-load jobs still listed, which
  // no run follows any more (a run that failed before it came back to them), unless the run leaves
  // them going for the run after a restart.
  void cancelLeft(const ArtifactDeps& deps, const std::string& serialNumber,
                  const std::string& userID);

 private:
  DeploymentState& state_;
  const std::string id_;
  const Context stopping_;
  std::vector<HostJob> listed_;  // as on the record, which the run's end clears
};

// Calls jobs.cancelLeft for the run of snapshot when it goes out of scope: at the run's end.
struct CancelLeftJobs {
  RecordHostJobs& jobs;
  const ArtifactDeps& deps;
  const DeploymentRecord& snapshot;
  ~CancelLeftJobs() { jobs.cancelLeft(deps, snapshot.SerialNumber, snapshot.UserID); }
};

}  // namespace dsx
