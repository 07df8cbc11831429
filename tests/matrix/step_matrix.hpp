// The step matrix: every way a pod can start, every operation on it, every interruption, at every
// step the operation's run passes. Each case is one point (start, operation, interruption, step);
// its name is those coordinates, so that it runs alone with --gtest_filter and prints them when
// it fails.
//
// The steps of each (start, operation) are the (status, stage) pairs the record event stream
// shows while that run goes uninterrupted, in order; they are listed here, so a run that no
// longer passes a listed step fails the cases at it ("never entered").
#pragma once

#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace dsx::matrix {

// How the pod stands before the operation.
enum class Start {
  Nothing,  // no record of ours, no model service (the pod holds the weight files)
  Running,  // our model runs behind a "succeeded" record
  Stopped,  // a "stopped" record, its files on the pod
  Failed,   // a "failed" record (its service deploy failed), its files on the pod
};

enum class Operation { Create, CreateStopping, Start };

enum class Interruption {
  Cancel,        // POST .../cancel
  Delete,        // DELETE the record
  Stop,          // POST .../stop (refused while work is going: nothing may change)
  HostFails,     // the host refuses the step's next call (500): the run may fail, in plain words
  HostHangs,     // the host holds the step's next call, then drops it: weather, ridden out
  HostBlips,     // the host answers the step's next call 502, or drops it: weather, ridden out
  HostRestarts,  // the host bridge restarted, its world kept and its jobs lost: ridden out
  Sigterm,       // the service shut down and started again
  Sigkill,       // the service killed and started again
  SigkillTwice,  // killed and started again, then again once the run has gone on
};

struct Step {
  std::string status;
  std::string stage;
  // A step within the stage, known by the record's message (empty: the stage alone), and its name.
  std::string message = {};
  std::string name = {};
};

struct Case {
  Start start;
  Operation operation;
  Interruption interruption;
  Step step;
  int stepIndex;  // the step's place in its run, from 0

  std::string name() const;
  // Whether the service must be a process of its own (the interruption ends it).
  // Whether the interruption is weather that the run must ride out to its end.
  bool weather() const {
    return interruption == Interruption::HostHangs || interruption == Interruption::HostBlips ||
           interruption == Interruption::HostRestarts;
  }
  bool needsProcess() const {
    return interruption == Interruption::Sigterm || interruption == Interruption::Sigkill ||
           interruption == Interruption::SigkillTwice;
  }
};

// For test output: the name, not the bytes.
inline void PrintTo(const Case& c, std::ostream* out) {
  *out << c.name();
}

std::string_view nameOf(Start s);
std::string_view nameOf(Operation o);
std::string_view nameOf(Interruption i);

// The operations each start admits (a create over a running model needs stopExisting; only a
// stopped record can be started), with the steps of each run.
struct Run {
  Start start;
  Operation operation;
  std::vector<Step> steps;
};
const std::vector<Run>& runs();
inline void PrintTo(const Run& r, std::ostream* out) {
  *out << nameOf(r.start) << " " << nameOf(r.operation);
}

// Every case.
std::vector<Case> allCases();
// The slice the suite runs: each step of each run once, the interruptions taken in turn, so that
// every step and every interruption is touched.
std::vector<Case> sliceCases();

}  // namespace dsx::matrix
