#include "dsx/metrics/deployment_events.hpp"

#include <array>
#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "core/metrics/counter.hpp"
#include "dsx/metrics/service_metrics.hpp"

namespace dsx {

namespace {

bool needsQuotes(std::string_view value) {
  if (value.empty()) return true;
  for (unsigned char c : value) {
    if (c <= ' ' || c == '"' || c == '=' || c == '\\' || c == 0x7f) return true;
  }
  return false;
}

void appendValue(std::string& out, std::string_view value) {
  if (!needsQuotes(value)) {
    out += value;
    return;
  }
  // Invalid UTF-8 (from a host's message) is replaced rather than refused.
  out += nlohmann::json(std::string(value))
             .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

constexpr std::array<std::string_view, 2> kKinds = {kRunKindDeploy, kRunKindRestart};
constexpr std::array<std::string_view, 4> kOutcomes = {kOutcomeSucceeded, kOutcomeFailed,
                                                       kOutcomeCanceled, kOutcomeInterrupted};

// The run counters, resolved once.
struct RunCounters {
  RunCounters() {
    for (size_t k = 0; k < kKinds.size(); ++k) {
      for (size_t o = 0; o < kOutcomes.size(); ++o)
        counters[k][o] = &serviceMetrics().runs.with({kKinds[k], kOutcomes[o]});
    }
  }
  metrics::Counter* of(std::string_view kind, std::string_view outcome) const {
    for (size_t k = 0; k < kKinds.size(); ++k) {
      for (size_t o = 0; o < kOutcomes.size(); ++o) {
        if (kKinds[k] == kind && kOutcomes[o] == outcome) return counters[k][o];
      }
    }
    return nullptr;
  }
  std::array<std::array<metrics::Counter*, kOutcomes.size()>, kKinds.size()> counters{};
};

}  // namespace

DeploymentSubject subjectOf(const DeploymentRecord& r) {
  return {.id = r.ID, .serial = r.SerialNumber, .user = r.UserID};
}

std::string deploymentEventLine(std::string_view event, const DeploymentSubject& s,
                                std::initializer_list<EventField> fields) {
  std::string line = "deployment ";
  line += event;
  auto add = [&line](std::string_view key, std::string_view value) {
    line.append(" ").append(key).append("=");
    appendValue(line, value);
  };
  add("id", s.id);
  add("serial", s.serial);
  add("user", s.user);
  for (const auto& f : fields)
    add(f.key, f.value);
  return line;
}

void logDeploymentEvent(std::string_view event, const DeploymentSubject& s,
                        std::initializer_list<EventField> fields) {
  logLine(deploymentEventLine(event, s, fields));
}

void recordRunEnd(const DeploymentSubject& s, std::string_view kind, std::string_view outcome,
                  std::string_view error) {
  static const RunCounters counters;
  if (metrics::Counter* c = counters.of(kind, outcome)) c->inc();
  if (error.empty()) {
    logDeploymentEvent(outcome, s, {{"kind", kind}});
  } else {
    logDeploymentEvent(outcome, s, {{"kind", kind}, {"error", error}});
  }
}

}  // namespace dsx
