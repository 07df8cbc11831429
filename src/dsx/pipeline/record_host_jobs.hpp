// RecordHostJobs: a run's HostJobs (artifacts/host_jobs.hpp) kept on its record, in the records
// file, so that the run taken up again after a restart of the service finds them.
#pragma once

#include <string>

#include "core/context.hpp"
#include "dsx/artifacts/host_jobs.hpp"
#include "dsx/pipeline/deployment_state.hpp"

namespace dsx {

class RecordHostJobs final : public HostJobs {
 public:
  // state: the records as the run sees them; stopping: ends when the service shuts down.
  RecordHostJobs(DeploymentState& state, std::string id, Context stopping)
      : state_(state), id_(std::move(id)), stopping_(std::move(stopping)) {}

  std::optional<std::string> find(std::string_view step) const override;
  void started(std::string_view step, const std::string& jobID) override;
  void ended(std::string_view step) override;
  // The service stops while the record is still under way.
  bool leaving() const override;

 private:
  DeploymentState& state_;
  const std::string id_;
  const Context stopping_;
};

}  // namespace dsx
