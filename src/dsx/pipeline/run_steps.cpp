#include "dsx/pipeline/run_steps.hpp"

#include <algorithm>

#include "dsx/catalog/model_artifacts.hpp"
#include "dsx/config/deployment_mode.hpp"

namespace dsx {

namespace {

constexpr int64_t kDefaultContextLength = 65536;

}  // namespace

RunSettings settingsOf(const DeploymentRecord& r) {
  return {
      .concurrency = r.Concurrency != 0 ? r.Concurrency : r.MaxNumSeqs,
      .contextLength = r.ContextLength != 0 ? r.ContextLength : kDefaultContextLength,
      .provider = r.ModelProvider.empty() ? std::string(kDefaultModelProvider) : r.ModelProvider,
      .olderForm =
          (r.Mode == config::kModeSingleStream || r.Mode == config::kModeMultiConcurrency) &&
          r.Concurrency == 0,
  };
}

RecordChange memoryOutcome(const memoryAssessment& a, const DeploymentRecord& snapshot) {
  return [&a, &snapshot](DeploymentRecord& r) {
    if (a.RequiredBytes <= 0) return;
    r.EstimatedMemoryBytes = a.RequiredBytes;
    r.RemainingMemoryBytes = std::max<int64_t>(0, a.ProjectedAvailableBytes - a.RequiredBytes);
    r.StopExisting = snapshot.StopExisting;
    r.StopProtected = snapshot.StopProtected;
  };
}

}  // namespace dsx
