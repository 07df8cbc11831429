// RunShare: the share of a deployment's run done, as the terminal client draws it.
//
// A record's overallPercent is the share of its run done by time. It is left out until the run
// knows what it has to do, may be left out again for a moment, and ends with the record; the
// stage bands' `progress` jumps back at each new run (a restart begins at 75, then 1). So the
// client draws only overallPercent, never lower than it drew before in the same run, nothing
// before the run has told it, and 100 once the run has succeeded. A run begins when the record
// goes under way (queued, deploying, starting) from anything else.
#pragma once

#include <optional>

#include "core/json.hpp"

namespace dsx::cli {

class RunShare {
 public:
  // The percentage to draw for this form of the record (none: draw no percentage), given the
  // forms this RunShare was shown before.
  std::optional<int> next(const json::Value& record);

  // The percentage for a record seen once, without its history.
  static std::optional<int> of(const json::Value& record) { return RunShare().next(record); }

 private:
  bool underWay_ = false;
  std::optional<int> highest_;  // in the current run
};

}  // namespace dsx::cli
