/*
 * Builds the report top to bottom into one string: the verdict, what the context length allows,
 * then the memory figures. An offline pod ends it after one line, before the other figures are
 * used. The fits flag starts false and is set in a single branch, so each path that needs a stop,
 * lacks memory or asks for too many requests leaves it false.
 */
#include "cli/fit_report.hpp"

#include <cstdio>
#include <vector>

#include "cli/answer_fields.hpp"
#include "cli/progress_view.hpp"
#include "dsx/config/limits.hpp"

namespace dsx::cli {

namespace {

std::string gib(int64_t n) {
  char buf[32];
  // The cast keeps the fraction: 1610612736 bytes print as "1.5 GiB", where integer division would
  // give 1.
  std::snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(n) / (1ll << 30));
  return buf;
}

std::vector<std::string> texts(const json::Value& a, const char* key) {
  std::vector<std::string> out;
  if (auto it = a.find(key); it != a.end() && it->is_array()) {
    for (const auto& t : *it)
      if (t.is_string()) out.push_back(t.get<std::string>());
  }
  return out;
}

}  // namespace

FitReport fitReport(const std::string& serial, const json::Value& a, int64_t concurrency) {
  FitReport r;
  auto line = [&r](const std::string& s) { r.text.append(s).append("\n"); };
  // A memory figure under its label, the labels one column wide.
  auto figure = [&line](const std::string& label, const std::string& value) {
    // Width is counted in display columns, not bytes: a four-character label and its full-width
    // colon take 10 columns and get 6 spaces.
    line("  " + padColumns(label + "：", 16) + value);
  };
  const int64_t contextLength = numberOf(a, "contextLength");
  // The service takes more than one request at once only up to this context length.
  const int64_t most =
      contextLength > config::kSingleStreamContextThreshold ? 1 : numberOf(a, "maxConcurrency");
  // Above the threshold most is 1, so asking for 2 is too many, while 0 (no number given) passes.
  const bool tooMany = concurrency > most;

  if (!flagOf(a, "online")) {
    line(serial + "：无法判断，算力舱没有回应：" + textOf(a, "error"));
    return r;
  }
  const std::vector<std::string> ownReasons = texts(a, "reasons");
  const std::vector<std::string> otherReasons = texts(a, "blockReasons");
  const std::vector<std::string> otherIDs = texts(a, "protectedProcessIds");
  const bool stopOwn = flagOf(a, "requiresStop");
  // Tested before the stop branch, so no command to stop services is offered when memory is
  // reported insufficient.
  if (flagOf(a, "insufficientMemory")) {
    line(serial + "：内存不足，无法部署：" + textOf(a, "resourceError"));
  } else if (stopOwn || !otherIDs.empty()) {
    line(serial + "：停止以下服务后即可部署：");
    for (const auto& reason : ownReasons)
      line("  - " + reason);
    for (const auto& reason : otherReasons)
      line("  - " + reason);
    // With the own service running and the ids a and b, this becomes " --stop-existing
    // --stop-protected a b".
    std::string agree;
    if (stopOwn) agree += " --stop-existing";
    if (!otherIDs.empty()) agree += " --stop-protected";
    for (const auto& id : otherIDs)
      agree.append(" ").append(id);
    line("  停止它们并部署：vela38 deploy " + serial + agree);
  } else if (!tooMany) {
    r.fits = true;
    line(serial + "：可以部署");
  }
  if (tooMany) {
    line(serial + "：无法同时处理 " + std::to_string(concurrency) + " 个请求");
  }
  line("  上下文 " + std::to_string(contextLength) + " 个 token：最多同时处理 " +
       std::to_string(most) + " 个请求");

  const int64_t model = numberOf(a, "estimatedMemoryBytes");
  const int64_t reserve = numberOf(a, "safeReserveBytes");
  const auto resources = a.find("resources");
  const int64_t total = resources != a.end() ? numberOf(*resources, "memoryTotalBytes") : 0;
  figure("所需内存", gib(numberOf(a, "requiredMemoryBytes")) + "（模型 " + gib(model) +
                         "，启动预留 " + gib(reserve) + "）");
  figure("可用内存", gib(numberOf(a, "availableMemoryBytes")) + "（共 " + gib(total) + "）");
  if (int64_t freed = numberOf(a, "reclaimableMemoryBytes"); freed > 0)
    figure("停止后可释放", gib(freed));
  if (int64_t short_ = numberOf(a, "shortfallMemoryBytes"); short_ > 0) figure("尚缺", gib(short_));
  figure("部署后剩余", gib(numberOf(a, "remainingMemoryBytes")));
  return r;
}

}  // namespace dsx::cli
