// Deployment events: one line on standard error per thing that happens to a deployment, and the
// count of the runs by how they ended.
//
// Every line is the process log's (core/log.hpp) "deployment <event>" followed by key=value
// pairs, the first three always the deployment id, the pod's serial number and the user:
//
//   deployment created id=… serial=… user=…
//   deployment step started id=… serial=… user=… kind=deploy step=download
//   deployment step finished id=… serial=… user=… kind=deploy step=download outcome=succeeded
//   seconds=3.250 deployment succeeded|failed|canceled|interrupted id=… serial=… user=…
//   kind=deploy|restart [error=…] deployment stopped|started|deleted id=… serial=… user=…
//
// A value that is empty or holds a space, a quote, "=", a backslash or a control character is
// written as a JSON string. Nothing else of the record is written: never its API key.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

#include "dsx/records/record.hpp"

namespace dsx {

// Whom an event is about.
struct DeploymentSubject {
  std::string id;
  std::string serial;
  std::string user;
};

DeploymentSubject subjectOf(const DeploymentRecord& r);

struct EventField {
  std::string_view key;
  std::string_view value;
};

// The line "deployment <event> id=… serial=… user=…" and fields, as logDeploymentEvent writes it
// (without the date prefix).
std::string deploymentEventLine(std::string_view event, const DeploymentSubject& s,
                                std::initializer_list<EventField> fields = {});
void logDeploymentEvent(std::string_view event, const DeploymentSubject& s,
                        std::initializer_list<EventField> fields = {});

// A run that ended: counted in vela_dsx_deployment_runs_total under kind (kRunKind*) and outcome
// (kOutcome*), and logged as the event named by the outcome, with error when it is not empty.
void recordRunEnd(const DeploymentSubject& s, std::string_view kind, std::string_view outcome,
                  std::string_view error = {});
// The end of work that markInterrupted ended (records/interruption.hpp), told by the record as
// it now stands: an interrupted restart is "stopped", an interrupted deployment "failed".
void recordInterrupted(const DeploymentRecord& ended);

}  // namespace dsx
