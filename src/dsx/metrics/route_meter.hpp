// RouteMeter: the HTTP request count and duration of one route pattern, by method and code.
//
// The route table's router wraps what answers each pattern with metered(), so each answer is
// counted under the pattern the request matched (never its raw path), its method (one of the
// standard methods, else "other") and its status code. The series of a method and code are resolved
// under the meter's lock the first time that pair is answered, and found without a lock after
// that (SeriesIndex), so requests never wait on each other to be counted.
#pragma once

#include <deque>
#include <mutex>
#include <string>
#include <string_view>

#include <prometheus/counter.h>

#include "core/metrics/histogram.hpp"
#include "core/metrics/series_index.hpp"
#include "http/message.hpp"

namespace dsx {

class RouteMeter {
 public:
  explicit RouteMeter(std::string route) : route_(std::move(route)) {}

  void record(std::string_view method, unsigned code, SteadyClock::duration took);

 private:
  struct Series {
    prometheus::Counter& requests;
    metrics::Histogram& seconds;
  };
  Series& resolve(std::string_view method, unsigned code, uint64_t key);

  const std::string route_;
  // More than a route answers in practice (a few methods, each with a few codes).
  metrics::SeriesIndex<Series, 64> index_;
  std::mutex mu_;              // guards adding to series_ and index_
  std::deque<Series> series_;  // stable addresses for index_
};

// h, counted and timed under route. An answer whose handler throws is counted as 500 (what the
// transport answers it) before the exception goes on.
http::Handler metered(std::string route, http::Handler h);

}  // namespace dsx
