// fitReport: the service's requirements answer (GET /api/v1/deployments/requirements) in words,
// as `vela38 check` prints it: whether the model fits the pod as it is now, what would have to be
// stopped first (the ids for --stop-protected, the option for this model's own service), and the
// memory figures.
#pragma once

#include <cstdint>
#include <string>

#include "core/json.hpp"

namespace dsx::cli {

struct FitReport {
  bool fits = false;  // a deployment would go ahead without stopping anything
  std::string text;   // lines, each ending in "\n"
};

// answer is the requirements answer for serialNumber; concurrency, when above 0, the concurrent
// requests the user has in mind (checked against what the context length allows).
FitReport fitReport(const std::string& serialNumber, const json::Value& answer,
                    int64_t concurrency);

}  // namespace dsx::cli
