// ServiceLiveness: whether the model service of each "succeeded" record still runs on its pod.
//
// A record says "succeeded" for as long as it exists, whatever happens on the pod afterwards: the
// service may crash for good, be removed by another tool, or not come back after a reboot. Its
// live state (running, not_running, unknown) is what the pod's process status says now; it is set
// on the record (SharedRecords::setServiceState: journaled for the event streams, never written
// to the records file), with accessible true only while the service runs.
//
// The answers come from the questions the record list already asks (observe), shared between
// screens, so polling screens cost no host call beyond them. While event streams are connected
// and no screen asks, a task of its own asks each pod with a "succeeded" record of a user whose
// stream is open every Timings::serviceStatePoll, through the same shared questions; with nobody
// watching it asks nothing. A change is logged: the service found gone, and back.
#pragma once

#include <string>

#include "core/context.hpp"
#include "core/task_group.hpp"
#include "dsx/hostbridge/pod_questions.hpp"
#include "dsx/records/shared_records.hpp"
#include "dsx/timings.hpp"

namespace dsx {

class ServiceLiveness {
 public:
  struct Parts {
    SharedRecords& records;
    PodQuestions& questions;
    const Timings& timings;
    Context stopped;  // ends the watching task when the service shuts down
  };
  explicit ServiceLiveness(Parts parts);

  // The live state an answer of the pod's process status gives: running when it lists our
  // service, not_running when it answers without it, unknown when it failed.
  static std::string_view stateOf(const WithError<ProcessStatus>& answer) {
    return stateOf(answer.ok(), answer.value);
  }
  static std::string_view stateOf(bool answered, const ProcessStatus& status);

  // Sets what the pod's answer says on the user's succeeded records of the pod.
  void observe(const std::string& userID, const std::string& serialNumber,
               const WithError<ProcessStatus>& answer);

 private:
  // The watching task: rounds every Timings::serviceStatePoll until ctx ends.
  void loop(const Context& ctx);

  SharedRecords& records_;
  PodQuestions& questions_;
  const Timings& timings_;
  TaskGroup tasks_;  // last: the watching task ends before what it uses goes
};

}  // namespace dsx
