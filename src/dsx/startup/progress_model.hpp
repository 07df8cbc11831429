// The deployment progress model: how the reports of the work become the record's overall
// percentage, phase percentage, stage word and status line.
//
// Pure functions. Service start-up reports (HostServiceDeployStatus) land in one of six
// start-up stages whatever words the host used; the record update keeps progress from falling
// and stages from moving back, so nothing here compares with earlier values.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dsx/hostbridge/wire.hpp"

namespace dsx {

struct StageProgress {
  std::string stage;
  std::string message;
  int64_t overall = 0;
  int64_t phase = 0;
};

// A start-up report placed into loading_weights, initializing_kv, compiling_kernels,
// health_check, pulling or starting, with its message and percentages (overall never 100).
StageProgress deploymentServiceStageMessage(const HostServiceDeployStatus& s);

// The phase percentage behind an overall percentage within the band of stage (exact word;
// words outside the start-up get the band of "starting").
int64_t aggregatePhaseProgress(std::string_view stage, int64_t overall);

}  // namespace dsx
