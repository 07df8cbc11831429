/*
 * Renders a finished assessment without asking the host or assessing again. Both outputs take the
 * remaining figure from one helper, so an API answer and a record filled from the same assessment
 * agree on it.
 */
#include "dsx/memory/assessment_fields.hpp"

#include <algorithm>

namespace dsx {

namespace {

int64_t remainingBytes(const memoryAssessment& a) {
  return std::max<int64_t>(a.ProjectedAvailableBytes - a.RequiredBytes, 0);
}

}  // namespace

JSONFields memoryAssessmentFields(const memoryAssessment& a) {
  return {
      {"resources", json::toJSON(a.Resources)},
      {"estimatedMemoryBytes", a.ModelReservationBytes},
      {"requiredMemoryBytes", a.RequiredBytes},
      {"availableMemoryBytes", a.AvailableBytes},
      // The protected figure is the hosts' reports summed, uncapped: add without overflowing.
      {"reclaimableMemoryBytes",
       addMemoryBytes(a.ExistingReclaimableBytes, a.ProtectedReclaimableBytes, 0)},
      {"remainingMemoryBytes", remainingBytes(a)},
      {"shortfallMemoryBytes", a.ShortfallBytes},
      {"safeReserveBytes", a.StartupHeadroomBytes},
  };
}

void applyMemoryAssessmentToRecord(DeploymentRecord* record, const memoryAssessment& a) {
  if (record == nullptr || a.RequiredBytes <= 0) return;
  // Not the figure the JSON calls estimatedMemoryBytes: with a 16 GiB model estimate and 2 GiB of
  // headroom the record gets 18, the JSON 16.
  record->EstimatedMemoryBytes = a.RequiredBytes;
  record->RemainingMemoryBytes = remainingBytes(a);
}

}  // namespace dsx
