// The two renderings of a memory assessment: JSON fields for API answers and the memory
// figures of a deployment record.
#pragma once

#include <map>
#include <string>

#include "core/json.hpp"
#include "dsx/memory/assessment.hpp"
#include "dsx/records/record.hpp"

namespace dsx {

// Keys to values of an API answer; encoded with json::toJSON, the keys come out sorted.
using JSONFields = std::map<std::string, json::Value>;

// "resources", "estimatedMemoryBytes" (the model estimate without headroom),
// "requiredMemoryBytes", "availableMemoryBytes", "reclaimableMemoryBytes" (own and protected),
// "remainingMemoryBytes" (projected free memory beyond the requirement, at least 0),
// "shortfallMemoryBytes" and "safeReserveBytes". Callers add their own keys.
JSONFields memoryAssessmentFields(const memoryAssessment& a);

// Copies the memory figures into record: EstimatedMemoryBytes is the requirement including the
// headroom, RemainingMemoryBytes what is left beyond it. Nothing changes when record is null or
// the assessment has no requirement.
void applyMemoryAssessmentToRecord(DeploymentRecord* record, const memoryAssessment& a);

}  // namespace dsx
