// The explanations a memory assessment gives the user when the model does not fit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "dsx/memory/assessment.hpp"

namespace dsx {

// Appended when nothing the user could agree to stop would make the model fit.
inline constexpr std::string_view kNoStoppableServicesSuffix = "，但没有检测到可停止的其他模型服务";

// bytes (negative as 0) in GiB with one decimal: "80.0 GiB".
std::string formatMemoryBytes(int64_t bytes);

// What is free (after stopping our own service, when one runs), what the model needs with its
// start-up headroom, and what is missing.
std::string memoryStopReason(const memoryAssessment& a);

// memoryStopReason followed by kNoStoppableServicesSuffix.
std::string insufficientMemoryMessage(const memoryAssessment& a);

// Memory is short and no protected service could be stopped to help: callers refuse with
// insufficientMemoryMessage instead of asking the user to confirm stops.
bool memoryUnavailableWithoutModelStops(const memoryAssessment& a);

}  // namespace dsx
