/*
 * Formats deployment events as key=value log lines and counts the runs that ended.
 * deploymentEventLine builds the text and logDeploymentEvent logs it; recordRunEnd adds the count,
 * and recordInterrupted turns a record into such a call.
 */
#include "dsx/metrics/deployment_events.hpp"

#include <nlohmann/json.hpp>

#include "core/log.hpp"
#include "dsx/metrics/service_metrics.hpp"

namespace dsx {

namespace {

bool needsQuotes(std::string_view value) {
  if (value.empty()) return true;
  for (unsigned char c : value) {
    // The bytes are read as unsigned char because a signed one would make those of UTF-8 text
    // negative, hence below the space, and force quotes around Chinese values.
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

}  // namespace

DeploymentSubject subjectOf(const DeploymentRecord& r) {
  return {.id = r.ID, .serial = r.SerialNumber, .user = r.UserID};
}

// Only values pass through appendValue; event and the keys are written as they are.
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
  // A pair the grid has no series for is not counted, but it is still logged.
  if (prometheus::Counter* c = serviceMetrics().runSeries.find(kind, outcome)) c->Increment();
  if (error.empty()) {
    logDeploymentEvent(outcome, s, {{"kind", kind}});
  } else {
    logDeploymentEvent(outcome, s, {{"kind", kind}, {"error", error}});
  }
}

void recordInterrupted(const DeploymentRecord& ended) {
  // Any status other than kStatusStopped counts as a deploy, so the record must already carry the
  // status it ended with.
  recordRunEnd(subjectOf(ended), ended.Status == kStatusStopped ? kRunKindRestart : kRunKindDeploy,
               kOutcomeInterrupted, ended.Error);
}

}  // namespace dsx
