/*
 * Wraps a handler so that a request is counted and timed under its route, method and code. record
 * packs method and code into one key and looks it up without the lock; on a miss, resolve takes
 * the lock, obtains the series from serviceMetrics() and adds them to the index for later
 * requests.
 */
#include "dsx/metrics/route_meter.hpp"

#include <array>
#include <memory>

#include "dsx/metrics/service_metrics.hpp"

namespace dsx {

namespace {

constexpr std::array<std::string_view, 7> kMethods = {"GET",   "HEAD",   "POST",   "PUT",
                                                      "PATCH", "DELETE", "OPTIONS"};
constexpr std::string_view kOtherMethod = "other";

// The method's position in kMethods, kMethods.size() for any other.
size_t methodIndex(std::string_view method) {
  for (size_t i = 0; i < kMethods.size(); ++i) {
    if (kMethods[i] == method) return i;
  }
  return kMethods.size();
}

}  // namespace

RouteMeter::Series& RouteMeter::resolve(std::string_view method, unsigned code, uint64_t key) {
  std::lock_guard lock(mu_);
  // Looked up again under the lock, since another thread may have added the pair after record
  // missed it.
  if (Series* found = index_.find(key)) return *found;
  const size_t m = methodIndex(method);
  const std::string_view methodLabel = m < kMethods.size() ? kMethods[m] : kOtherMethod;
  const std::string codeLabel = std::to_string(code);
  ServiceMetrics& all = serviceMetrics();
  Series& s = series_.emplace_back(Series{all.httpRequests.with({route_, methodLabel, codeLabel}),
                                          all.httpSeconds.with({route_, methodLabel, codeLabel})});
  (void)index_.add(key, &s);  // when full, such pairs keep resolving here
  return s;
}

void RouteMeter::record(std::string_view method, unsigned code, SteadyClock::duration took) {
  if (code < 100 || code > 999) code = 500;
  // With codes held to 100..999, two pairs cannot share a key: GET 200 gives 1200, HEAD 200 gives
  // 2200, and a method outside kMethods with 404 gives 8404.
  const uint64_t key = (methodIndex(method) + 1) * 1000 + code;
  Series* s = index_.find(key);
  if (!s) s = &resolve(method, code, key);
  s->requests.Increment();
  s->seconds.observe(took);
}

http::Handler metered(std::string route, http::Handler h) {
  // Shared because the meter holds a mutex and cannot be copied; copies of the lambda count into
  // the same one.
  auto meter = std::make_shared<RouteMeter>(std::move(route));
  return [meter, h = std::move(h)](http::Request& req, http::Response& res) {
    const auto start = SteadyClock::now();
    try {
      h(req, res);
    } catch (...) {
      meter->record(req.method(), 500, SteadyClock::now() - start);
      throw;
    }
    meter->record(req.method(), res.result_int(), SteadyClock::now() - start);
  };
}

}  // namespace dsx
