// What the deployment run and the restart of a stopped service share: the settings they read
// from their copy of the record, the memory figures the memory step leaves on the record, and
// the end of a run's context on every way out.
#pragma once

#include <cstdint>
#include <string>

#include "core/context.hpp"
#include "dsx/memory/assessment.hpp"
#include "dsx/records/record.hpp"
#include "dsx/records/store.hpp"

namespace dsx {

// Ends a context on every way out of a scope.
struct CancelOnExit {
  CancelFunc cancel;
  ~CancelOnExit() { cancel(); }
};

// The deployment's settings as the record asked for them; records of the older request form
// carry MaxNumSeqs instead of Concurrency and no context length (65,536).
struct RunSettings {
  int64_t concurrency;
  int64_t contextLength;
  std::string provider;  // "modelscope" when the record names none
  bool olderForm;        // a preset mode without Concurrency
};

RunSettings settingsOf(const DeploymentRecord& r);

// What the memory step leaves on the record when it had something to reserve: the memory
// figures of a, and the consent of snapshot. a and snapshot must outlive the change.
RecordChange memoryOutcome(const memoryAssessment& a, const DeploymentRecord& snapshot);

}  // namespace dsx
