// Weather: how a step rides out the moments when the host bridge, the link or a pod is away.
//
// A step keeps one Outage per host call it makes again and again (a poll, an upload, a status
// question) and hands it each failure. A transient one (host_fault.hpp) is tried again after a
// wait that begins at Timings::retryFirst and doubles, with a jitter of a fifth either way, up to
// Timings::retryMost, for as long as the failures go on no longer than Timings::hostOutage in a
// row; any success ends the outage. A permanent failure is the step's at once; past the bound the
// step fails with the last cause said in plain words ("…，已等待 10 分钟仍未恢复"). Every wait ends
// at once with the step's context (cancel, stop, delete, the service stopping).
//
// The WeatherListener hears each wait and the end of each outage: the deployment run shows them
// on its record and in the service's log; a step run on its own has none.
#pragma once

#include <optional>
#include <string_view>
#include <utility>

#include "core/context.hpp"
#include "core/error.hpp"
#include "dsx/timings.hpp"

namespace dsx {

struct WeatherWait {
  std::string_view action;     // what the step does, as its message says it ("下载模型文件")
  const Error& cause;          // the failure that is waited out
  int attempt;                 // the try that comes after the wait: 2 and on
  SteadyClock::duration wait;  // until that try
};

class WeatherListener {
 public:
  virtual ~WeatherListener() = default;
  virtual void waiting(const WeatherWait& wait) = 0;
  // The call went through again, after an outage that lasted this long.
  virtual void cleared(std::string_view action, SteadyClock::duration lasted) = 0;
};

class Outage {
 public:
  // action: what the step does, for the listener (may be null).
  Outage(const Timings& timings, WeatherListener* listener, std::string_view action)
      : timings_(timings), listener_(listener), action_(action) {}
  Outage(const Outage&) = delete;
  Outage& operator=(const Outage&) = delete;
  // A step that moves on while its outage was under way (its call went through on a path that did
  // not say so) ends it, so that the listener never waits for an end that will not come.
  ~Outage() { cleared(); }

  // After a failed call: {} once the wait before the next try has passed; otherwise the error to
  // fail with: ctx's when it ended, the failure itself when it is not weather, or past the
  // outage bound a plain reason with the failure as its cause. unknownIsWeather: a 404 counts
  // as transient too (a status question about a job the host may be about to know again).
  Status retry(const Context& ctx, const Error& failure, bool unknownIsWeather = false);
  // The call went through (or was refused, which is an answer too): an outage under way is over.
  void cleared();

 private:
  const Timings& timings_;
  WeatherListener* const listener_;
  const std::string_view action_;
  std::optional<SteadyClock::time_point> since_;  // the outage's first failure
  int attempt_ = 1;                               // the last try made
};

// The outcome of a call as rideOut sees it: Result<T>, Status, or a value with an optional error
// (a device query's WithError<T>).
template <class R>
const Error* failureOf(const R& r) {
  if constexpr (requires { r.ok(); }) {
    return r.error ? &*r.error : nullptr;
  } else {
    return r ? nullptr : &r.error();
  }
}
template <class R>
void setFailure(R& r, Error e) {
  if constexpr (requires { r.ok(); }) {
    r.error = std::move(e);
  } else {
    r = std::unexpected(std::move(e));
  }
}

// Makes call() until it goes through or fails for good (Outage::retry).
template <class Call>
auto rideOut(const Context& ctx, Outage& outage, Call&& call) -> decltype(call()) {
  for (;;) {
    auto result = call();
    const Error* failed = failureOf(result);
    if (!failed) {
      outage.cleared();
      return result;
    }
    if (auto st = outage.retry(ctx, *failed); !st) {
      setFailure(result, std::move(st.error()));
      return result;
    }
  }
}

}  // namespace dsx
