// startupPhaseSequencer: shows the model service's start-up stages strictly in order.
//
// Start-up reports come from the host's progress record, from time-based estimates and from
// the pipeline itself; shown as they come they would jump between stages, skip some or flash
// one for a moment. The sequencer puts each report into one of five ordered stages (starting,
// loading_weights, initializing_kv, compiling_kernels, health_check), fills in skipped stages
// with made-up statuses, never goes back, and keeps each stage on show for at least `dwell`.
// Reports that are about no start-up stage (an image pull, a failure) pass straight through.
//
// Calls are served one at a time, in turn, including their dwell waits; waiting for the turn
// or for a dwell ends at once when the context ends (nothing more is emitted by that call).
// `emit` runs on the caller's thread while it has the turn: it must not call back into the
// sequencer. The turn is not a lock held by the emit callback's caller: another call only
// waits for it, cancellably.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "core/context.hpp"
#include "core/token.hpp"
#include "dsx/hostbridge/wire.hpp"

namespace dsx {

// The trimmed, lower-cased stage when it is one of the five start-up stages, else empty.
std::string startupStageName(std::string_view stage);
// The start-up stage a report belongs to, or empty when it is about none (failures included).
std::string sequencedStartupStage(const HostServiceDeployStatus& report);
// A made-up status for a stage at percent (clamped to 0..100), carrying ServiceID and
// StartedAt of from; unknown words get the band and text of "starting".
HostServiceDeployStatus startupPhaseStatusFrom(std::string_view stage, int64_t percent,
                                               const HostServiceDeployStatus& from);

class startupPhaseSequencer {
 public:
  using Emit = std::function<void(const HostServiceDeployStatus&)>;

  // emit may be empty: the sequencer then ignores every report.
  startupPhaseSequencer(Context ctx, SteadyClock::duration dwell, Emit emit);

  void Publish(const HostServiceDeployStatus& report);
  // Shows every stage up to health_check in order and waits out the last dwell; false when
  // the context ended during a wait.
  bool Finish();

 private:
  void publishStartup(std::string_view stage, const HostServiceDeployStatus& report);
  bool waitForMinimumDwell();
  void emitSynthetic(std::string_view stage, const HostServiceDeployStatus& report);
  void emitCurrent(std::string_view stage, HostServiceDeployStatus status);

  Context ctx_;
  SteadyClock::duration dwell_;
  Emit emit_;
  Token turn_;
  // Only the call that has the turn touches these.
  std::string serviceID_;  // the last one a report named
  std::string lastStage_;  // the stage last emitted as a stage
  std::optional<SteadyClock::time_point> lastAt_;
};

}  // namespace dsx
