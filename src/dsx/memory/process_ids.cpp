/*
 * Cleans and compares lists of process identifiers. normalizeProcessIDs refuses a whole list for
 * one bad entry, while processIDSet and uniqueStrings skip empty entries without an error.
 * processIDsRunning builds on processIDSet, so both sides of its comparison are trimmed.
 */
#include "dsx/memory/process_ids.hpp"

#include <algorithm>

#include "core/strings.hpp"

namespace dsx {

Result<std::vector<std::string>> normalizeProcessIDs(const std::vector<std::string>& ids) {
  // Counted on the raw list: 129 copies of one ID are refused although a single one would remain.
  if (ids.size() > kMaxProcessIDs) {
    return fail("protectedProcessIds exceeds the limit of " + std::to_string(kMaxProcessIDs) +
                " processes");
  }
  std::vector<std::string> out;
  std::set<std::string> seen;
  for (const auto& raw : ids) {
    std::string id = trimmed(raw);
    if (id.empty() || id.size() > kMaxProcessIDBytes || id.find_first_of("/\\") != id.npos ||
        hasLineBreakOrNUL(id)) {
      return fail("invalid protected process ID " + dsx::quoted(id));
    }
    // The set takes a copy, so id can still be moved into out: "b", "a", " b" gives "b", "a".
    if (seen.insert(id).second) out.push_back(std::move(id));
  }
  return out;
}

std::set<std::string> processIDSet(const std::vector<std::string>& ids) {
  std::set<std::string> out;
  for (const auto& raw : ids) {
    if (auto id = trimmed(raw); !id.empty()) out.insert(std::move(id));
  }
  return out;
}

std::vector<std::string> uniqueStrings(const std::vector<std::string>& ids) {
  std::set<std::string> unique;
  for (const auto& id : ids) {
    // Nothing is trimmed here, so "a" and " a" stay two entries.
    if (!id.empty()) unique.insert(id);
  }
  return {unique.begin(), unique.end()};
}

bool processIDsRunning(const std::vector<HostOllamaProcess>& ollama,
                       const ServiceStatusMap& services, const std::vector<std::string>& ids) {
  if (ids.empty()) return false;
  auto wanted = processIDSet(ids);
  auto running = [&](std::string_view id) { return wanted.contains(trimmed(id)); };
  return std::any_of(ollama.begin(), ollama.end(),
                     [&](const HostOllamaProcess& p) { return running(p.PkgID); }) ||
         std::any_of(services.begin(), services.end(),
                     [&](const auto& entry) { return running(entry.first); });
}

}  // namespace dsx
