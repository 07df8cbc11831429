// Lists of process identifiers: the package identifiers of services and Ollama models on a pod,
// as the user confirms them for stopping and as the host reports them running.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "core/error.hpp"
#include "dsx/hostbridge/wire.hpp"
#include "dsx/memory/conflicts.hpp"

namespace dsx {

inline constexpr size_t kMaxProcessIDs = 128;
inline constexpr size_t kMaxProcessIDBytes = 128;

// The user's consent list cleaned: at most 128 entries (before duplicates go), each trimmed to
// 1..128 bytes without "/", "\", NUL, CR or LF; duplicates dropped, first occurrences kept in
// order. Errors: "protectedProcessIds exceeds the limit of 128 processes", "invalid protected
// process ID %q".
Result<std::vector<std::string>> normalizeProcessIDs(const std::vector<std::string>& ids);
// The trimmed, non-empty entries.
std::set<std::string> processIDSet(const std::vector<std::string>& ids);
// The non-empty entries without duplicates, in ascending byte order.
std::vector<std::string> uniqueStrings(const std::vector<std::string>& ids);
// Some Ollama model's package id or some service key (trimmed) is one of ids.
bool processIDsRunning(const std::vector<HostOllamaProcess>& ollama,
                       const ServiceStatusMap& services, const std::vector<std::string>& ids);

}  // namespace dsx
