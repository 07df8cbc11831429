// FigureRefresh: keeps a run's figures moving while nothing else changes its record.
//
// A run's figures (elapsed time, time left, share done) are set whenever its record changes. Some
// steps change nothing for long: a wait for the artifact token, for memory to come back, for a
// host call that takes its time. While one lasts, a task of its own brings the record's figures up
// to date every Timings::figureRefresh, so that a screen never sees a bar stand still because
// nothing else was written. It ends with the run's context, once the record is gone or finished,
// and at the latest when the refresh is destroyed (which joins it).
#pragma once

#include <string>

#include "core/context.hpp"
#include "core/task_group.hpp"
#include "dsx/pipeline/run_steps.hpp"

namespace dsx {

class FigureRefresh {
 public:
  // Refreshes record id through state every `every` until runCtx ends.
  FigureRefresh(RunState& state, std::string id, const Context& runCtx,
                SteadyClock::duration every);

 private:
  TaskGroup task_;  // last: the task ends before what it uses goes
};

}  // namespace dsx
