#include "dsx/hostbridge/host_weather.hpp"

#include <algorithm>
#include <random>

#include "dsx/hostbridge/host_fault.hpp"

namespace dsx {

namespace {

// A fifth either way, so that the steps of many runs that lost the host together do not come
// back in step.
SteadyClock::duration jittered(SteadyClock::duration d) {
  thread_local std::minstd_rand random{std::random_device{}()};
  std::uniform_real_distribution<double> factor(0.8, 1.2);
  return std::chrono::duration_cast<SteadyClock::duration>(d * factor(random));
}

std::string waitedWords(SteadyClock::duration bound) {
  const auto minutes = std::chrono::duration_cast<std::chrono::minutes>(bound).count();
  if (minutes >= 1) return std::to_string(minutes) + " 分钟";
  return std::to_string(std::max<int64_t>(
             1, std::chrono::duration_cast<std::chrono::seconds>(bound).count())) +
         " 秒";
}

}  // namespace

Status Outage::retry(const Context& ctx, const Error& failure, bool unknownIsWeather) {
  // A step whose caller gave up leaves its outage unended: nothing went through.
  if (auto err = ctx.err()) {
    since_.reset();
    return fail(*err);
  }
  const HostFault fault = hostFaultOf(failure);
  if (fault == HostFault::Permanent || (fault == HostFault::Unknown && !unknownIsWeather)) {
    cleared();  // a refusal is an answer: the host is back
    return fail(failure);
  }
  const auto now = SteadyClock::now();
  if (!since_) {
    since_ = now;
    attempt_ = 1;
  }
  const auto lasted = now - *since_;
  if (lasted >= timings_.hostOutage) {
    since_.reset();
    return fail(Error::withCause(
        failure.text() + "，已等待 " + waitedWords(timings_.hostOutage) + "仍未恢复",
        ErrorKind::Permanent, failure));
  }
  // About retryFirst, doubling, at most retryMost; never past the outage bound, so that the last
  // try comes when the bound is reached.
  SteadyClock::duration wait = timings_.retryFirst;
  for (int i = 1; i < attempt_ && wait < timings_.retryMost; ++i)
    wait *= 2;
  wait = std::min(jittered(std::min<SteadyClock::duration>(wait, timings_.retryMost)),
                  timings_.hostOutage - lasted);
  ++attempt_;
  if (listener_) {
    listener_->waiting(
        WeatherWait{.action = action_, .cause = failure, .attempt = attempt_, .wait = wait});
  }
  auto slept = ctx.sleep(wait);
  if (!slept) since_.reset();
  return slept;
}

void Outage::cleared() {
  if (!since_) return;
  const auto lasted = SteadyClock::now() - *since_;
  since_.reset();
  attempt_ = 1;
  if (listener_) listener_->cleared(action_, lasted);
}

}  // namespace dsx
