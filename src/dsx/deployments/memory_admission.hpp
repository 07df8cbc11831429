// Whether the pods' memory lets a deployment start, or what the user must confirm first.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <vector>

#include "dsx/hostbridge/device.hpp"
#include "dsx/memory/assessment.hpp"
#include "dsx/memory/assessment_fields.hpp"

namespace dsx {

inline constexpr std::string_view kBlockedByOtherServices =
    "算力舱内存不足；请确认停止其他模型服务后再继续部署。";

// Looks at every pod's assessment together. nullopt admits; otherwise the body of the 409
// answer: memory short with nothing stoppable ("insufficientMemory"), other model services in
// the way and not (all) confirmed ("blocked"), or this package's own older services to stop
// without "stopExisting" ("requiresStop").
std::optional<JSONFields> memoryAdmission(const std::vector<Device>& devices,
                                          const std::vector<memoryAssessment>& assessments,
                                          bool stopExisting, bool stopProtected,
                                          const std::set<std::string>& confirmed,
                                          const std::vector<std::string>& serialNumbers);

}  // namespace dsx
