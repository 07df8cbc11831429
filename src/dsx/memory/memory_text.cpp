/*
 * Turns the figures of a memory assessment into the Chinese sentences shown to the user, with
 * insufficientMemoryMessage extending memoryStopReason.
 */
#include "dsx/memory/memory_text.hpp"

#include <algorithm>
#include <cstdio>

namespace dsx {

std::string formatMemoryBytes(int64_t bytes) {
  // 1610612736 bytes divided by 2^30 gives "1.5 GiB".
  double gib = static_cast<double>(std::max<int64_t>(bytes, 0)) / static_cast<double>(1 << 30);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.1f GiB", gib);
  return buf;
}

std::string memoryStopReason(const memoryAssessment& a) {
  std::string_view label = "当前可用";
  int64_t free = a.AvailableBytes;
  if (a.ExistingReclaimableBytes >= 1) {
    label = "停止当前 AI 模型后预计可用";
    free = addMemoryBytes(a.AvailableBytes, a.ExistingReclaimableBytes, a.TotalBytes);
  }
  // The shortfall is printed as the assessment holds it, not recomputed from free, and each amount
  // is rounded on its own, so the printed figures may differ in the last decimal.
  return std::string(label) + "统一内存 " + formatMemoryBytes(free) + "，启动至少需要 " +
         formatMemoryBytes(a.RequiredBytes) + "（含 " + formatMemoryBytes(a.StartupHeadroomBytes) +
         " 启动余量），尚缺 " + formatMemoryBytes(a.ShortfallBytes) +
         "；停止其他模型服务后将重新检查内存";
}

std::string insufficientMemoryMessage(const memoryAssessment& a) {
  return memoryStopReason(a) + std::string(kNoStoppableServicesSuffix);
}

bool memoryUnavailableWithoutModelStops(const memoryAssessment& a) {
  return a.ShortfallBytes > 0 && a.ProtectedStopIDs.empty();
}

}  // namespace dsx
