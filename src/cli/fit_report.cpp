/*
 * Works out from the service's requirements answer whether a deployment would go ahead, and words
 * it line by line. The verdict comes first, then the limit on concurrent requests and the memory
 * figures. An offline pod ends the report after one line, as there are no figures to show. fits
 * starts false and is set in one branch only, so a new reason against deploying has to keep that
 * branch from being reached.
 */
#include "cli/fit_report.hpp"

#include <cstdio>
#include <vector>

#include "cli/answer_fields.hpp"
#include "dsx/config/limits.hpp"

namespace dsx::cli {

namespace {

// Counts in units of 2^30 bytes: 1610612736 gives "1.5 GiB".
std::string gib(int64_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.1f GiB", static_cast<double>(n) / (1ll << 30));
  return buf;
}

// Skips entries that are not strings, and gives an empty list when the key is missing or not an
// array.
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
  const int64_t contextLength = numberOf(a, "contextLength");
  // The service takes more than one request at once only up to this context length.
  const int64_t most =
      contextLength > config::kSingleStreamContextThreshold ? 1 : numberOf(a, "maxConcurrency");
  // A concurrency of 0 means the user named none, and stays within the limit. Above the threshold
  // most is 1, so asking for 2 is too many whatever maxConcurrency says.
  const bool tooMany = concurrency > most;

  if (!flagOf(a, "online")) {
    line(serial + ": cannot tell, the pod could not be asked: " + textOf(a, "error"));
    return r;
  }
  const std::vector<std::string> ownReasons = texts(a, "reasons");
  const std::vector<std::string> otherReasons = texts(a, "blockReasons");
  const std::vector<std::string> otherIDs = texts(a, "protectedProcessIds");
  const bool stopOwn = flagOf(a, "requiresStop");
  // Lack of memory is tested first: the advice to stop services is given only when the answer does
  // not report insufficient memory.
  if (flagOf(a, "insufficientMemory")) {
    line(serial + ": does not fit: " + textOf(a, "resourceError"));
  } else if (stopOwn || !otherIDs.empty()) {
    line(serial + ": fits once these are stopped:");
    for (const auto& reason : ownReasons)
      line("  - " + reason);
    for (const auto& reason : otherReasons)
      line("  - " + reason);
    std::string agree;
    if (stopOwn) agree += " --stop-existing";
    if (!otherIDs.empty()) agree += " --stop-protected";
    for (const auto& id : otherIDs)
      agree.append(" ").append(id);
    // Puts the consent options into a command to copy, for example "--stop-existing
    // --stop-protected p1".
    line("  to stop them and deploy: vela38 deploy " + serial + agree);
  } else if (!tooMany) {
    r.fits = true;
    line(serial + ": fits");
  }
  // Stands outside the chain above because it can hold together with the other obstacles, and is
  // then reported as well.
  if (tooMany) {
    line(serial + ": does not fit with " + std::to_string(concurrency) + " concurrent requests");
  }
  line("  context " + std::to_string(contextLength) + " tokens: at most " + std::to_string(most) +
       (most == 1 ? " request" : " concurrent requests") + " at once");

  const int64_t model = numberOf(a, "estimatedMemoryBytes");
  const int64_t reserve = numberOf(a, "safeReserveBytes");
  const auto resources = a.find("resources");
  // A missing resources object makes the total read as 0 and does not stop the report.
  const int64_t total = resources != a.end() ? numberOf(*resources, "memoryTotalBytes") : 0;
  line("  memory needed:     " + gib(numberOf(a, "requiredMemoryBytes")) + " (the model " +
       gib(model) + ", start-up reserve " + gib(reserve) + ")");
  line("  memory available:  " + gib(numberOf(a, "availableMemoryBytes")) + " of " + gib(total));
  if (int64_t freed = numberOf(a, "reclaimableMemoryBytes"); freed > 0)
    line("  freed by stopping: " + gib(freed));
  if (int64_t short_ = numberOf(a, "shortfallMemoryBytes"); short_ > 0)
    line("  short by:          " + gib(short_));
  line("  left after it:     " + gib(numberOf(a, "remainingMemoryBytes")));
  return r;
}

}  // namespace dsx::cli
