/*
 * Turns process status answers into the live state of records, from two sources: callers of
 * observe, and a background loop that asks on its own while users have event streams open. Both go
 * through observe, which hands the state to the shared records and logs one line for each record
 * they return.
 */
#include "dsx/deployments/service_liveness.hpp"

#include <set>
#include <utility>

#include "core/log.hpp"
#include "dsx/hostbridge/model_service_status.hpp"

namespace dsx {

ServiceLiveness::ServiceLiveness(Parts parts)
    : records_(parts.records),
      questions_(parts.questions),
      timings_(parts.timings),
      tasks_(std::move(parts.stopped)) {
  // Started last, when the members the loop uses are ready. A failed start is only logged: observe
  // still works for answers that others bring.
  if (auto started = tasks_.start("watching", [this](const Context& ctx) { loop(ctx); });
      !started) {
    logLine("watching the model services for event streams could not start: " +
            started.error().text());
  }
}

std::string_view ServiceLiveness::stateOf(bool answered, const ProcessStatus& status) {
  if (!answered) return kServiceUnknown;
  const auto& services = status.services;
  // An answer without a service list counts as not running, not as unknown.
  return services && findModelService(*services) ? kServiceRunning : kServiceNotRunning;
}

void ServiceLiveness::observe(const std::string& userID, const std::string& serialNumber,
                              const WithError<ProcessStatus>& answer) {
  const std::string_view state = stateOf(answer);
  // The time of asking goes along with the state, because a shared answer may be older than this
  // call.
  for (const auto& r :
       records_.setServiceState(userID, serialNumber, state, answer.value.askedAt)) {
    if (state == kServiceRunning) {
      logLine("deployment " + r.ID + ": the model service runs again on " + serialNumber);
    } else if (state == kServiceNotRunning) {
      logLine("deployment " + r.ID + ": the model service no longer runs on " + serialNumber);
    } else {
      logLine("deployment " + r.ID + ": " + serialNumber + " does not answer whether the model " +
              "service runs");
    }
  }
}

void ServiceLiveness::loop(const Context& ctx) {
  // Sleeps before the first round as well, and leaves the loop when the context ends.
  while (ctx.sleep(timings_.serviceStatePoll)) {
    const std::set<std::string> watching = records_.journal().subscribedUsers();
    if (watching.empty()) continue;
    const auto pods = records_.podsWhere([&](const DeploymentRecord& r) {
      return r.Status == kStatusSucceeded && watching.contains(r.UserID);
    });
    for (const auto& [user, serial] : pods) {
      // A pod that does not answer within a round is unknown; the call itself goes on for the
      // next asker (SharedAnswers).
      auto [ask, endAsk] = Context::withTimeout(ctx, timings_.serviceStatePoll);
      auto answer = questions_.processStatus(ask, user, serial);
      // Ends the timeout context as soon as the answer is in, not at the end of the round.
      endAsk();
      // At shutdown the question may fail just because its context ended; returning here keeps
      // that from being set as an unknown state.
      if (ctx.done()) return;
      observe(user, serial, answer);
    }
  }
}

}  // namespace dsx
