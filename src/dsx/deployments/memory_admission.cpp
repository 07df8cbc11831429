/*
 * Folds the per-pod memory assessments into one verdict for the whole request. A single pass sorts
 * the reasons into shortages, blocks and stops, each prefixed with its pod's name; the checks
 * below then run in that order and the first that applies decides the answer. A shortage on one
 * pod therefore hides what the others would need confirmed.
 */
#include "dsx/deployments/memory_admission.hpp"

#include "core/strings.hpp"
#include "dsx/memory/memory_text.hpp"
#include "dsx/memory/process_ids.hpp"

namespace dsx {

namespace {

std::string podEntry(const Device& d, std::string_view text) {
  return d.NameOrSerial() + "：" + std::string(text);
}

}  // namespace

// The two vectors are parallel: assessments[i] belongs to devices[i], so assessments needs at
// least as many entries.
std::optional<JSONFields> memoryAdmission(const std::vector<Device>& devices,
                                          const std::vector<memoryAssessment>& assessments,
                                          bool stopExisting, bool stopProtected,
                                          const std::set<std::string>& confirmed,
                                          const std::vector<std::string>& serialNumbers) {
  std::vector<std::string> shortages, blocks, protectedIDs, stops;
  bool missingConfirmation = false;
  for (size_t i = 0; i < devices.size(); ++i) {
    const Device& d = devices[i];
    const memoryAssessment& a = assessments[i];
    // A shortfall with protected services to stop is no dead end: with one id listed, the pod adds
    // its reasons to blocks instead.
    if (a.ShortfallBytes > 0 && a.ProtectedStopIDs.empty()) {
      shortages.push_back(podEntry(d, insufficientMemoryMessage(a)));
    }
    for (const auto& reason : a.ProtectedStopReasons)
      blocks.push_back(podEntry(d, reason));
    for (const auto& id : a.ProtectedStopIDs) {
      protectedIDs.push_back(id);
      // One unconfirmed id on any pod holds up the whole request: with a and b listed and only a
      // confirmed, the answer names both again.
      if (stopProtected && !confirmed.contains(id)) missingConfirmation = true;
    }
    if (!stopExisting) {
      for (const auto& reason : a.ExistingStopReasons)
        stops.push_back(podEntry(d, reason));
    }
  }

  JSONFields body;
  body["serialNumbers"] = json::toJSON(serialNumbers);
  if (!shortages.empty()) {
    body["insufficientMemory"] = true;
    body["error"] = joined(shortages, "；");
    body["reasons"] = json::toJSON(shortages);
    return body;
  }
  // missingConfirmation is set only under stopProtected, so the missing flag has to be tested
  // separately.
  if (!blocks.empty() && (!stopProtected || missingConfirmation)) {
    std::vector<std::string> reasons = stops;
    reasons.insert(reasons.end(), blocks.begin(), blocks.end());
    body["blocked"] = true;
    body["requiresConfirmation"] = true;
    body["requiresStop"] = !stops.empty();
    body["insufficientMemory"] = true;
    body["error"] = kBlockedByOtherServices;
    body["reasons"] = json::toJSON(reasons);
    body["blockReasons"] = json::toJSON(blocks);
    body["protectedProcessIds"] = json::toJSON(uniqueStrings(protectedIDs));
    return body;
  }
  if (!stops.empty()) {
    body["requiresConfirmation"] = true;
    body["requiresStop"] = true;
    body["reasons"] = json::toJSON(stops);
    return body;
  }
  return std::nullopt;
}

}  // namespace dsx
