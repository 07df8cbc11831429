// FigureChecker: the rules of a record's figures, checked on every change the event stream tells.
//
// Fed each record event in the order it arrived, with its arrival time, it notes every broken
// rule, naming the record, the event and the rule:
//  - "figure-lost": a record under way lost overallPercent or overallEtaSeconds once told in
//    its run;
//  - "percent-back": overallPercent went back within a run;
//  - "false-stall": a stall message while the step's bytes moved since the last event of the
//    same step, or on a step that counts no bytes;
//  - "standing-still": a record under way with no change for longer than the case allows;
//  - "beyond-a-day": a time left of more than a day;
//  - "step-beyond-run": a step's time left larger than the whole run's.
// A run is a record's stretch under way ("deploying" or "starting"); a restart of a stopped
// record is a run of its own. Where the stream was interrupted (gap), what came before is
// forgotten: a record may have ended and begun again unseen.
#pragma once

#include <chrono>
#include <map>
#include <string>
#include <vector>

#include "core/json.hpp"
#include "http/event_parser.hpp"

namespace dsx::testing {

class FigureChecker {
 public:
  using Clock = std::chrono::steady_clock;

  // stillLimit: the longest a record under way may go without a change.
  explicit FigureChecker(Clock::duration stillLimit) : stillLimit_(stillLimit) {}

  // One record event (its data) that arrived at `at`; eventID names it in a violation.
  void record(const json::Value& data, Clock::time_point at, const std::string& eventID);
  // The record events among events, each with its arrival (arrivals[i] for events[i]).
  void records(const std::vector<http::ServerEvent>& events,
               const std::vector<Clock::time_point>& arrivals);
  // The stream was interrupted: forget every run.
  void gap();

  // Each violation: "record ID, event EVENT: RULE: what".
  const std::vector<std::string>& violations() const { return violations_; }
  std::string report() const;

 private:
  struct Run {
    bool underWay = false;
    bool toldPercent = false, toldEta = false;
    int percent = 0;
    std::string stage;
    int64_t currentBytes = 0;
    Clock::time_point lastChange;
    std::string lastEvent;
  };
  void add(const std::string& id, const std::string& event, std::string_view rule,
           const std::string& what);

  const Clock::duration stillLimit_;
  std::map<std::string, Run> runs_;
  std::vector<std::string> violations_;
};

}  // namespace dsx::testing
