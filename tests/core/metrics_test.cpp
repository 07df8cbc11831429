// The metric families of our own making over prometheus-cpp: a scrape written by the library's
// serializer keeps each family's labels in their declared order, its series in the order of
// their values and a histogram's buckets cumulative; counts stay exact when many threads record.
#include <gtest/gtest.h>

#include <prometheus/text_serializer.h>

#include <atomic>
#include <thread>
#include <vector>

#include "core/metrics/counter_family.hpp"
#include "core/metrics/histogram.hpp"
#include "core/metrics/series_index.hpp"

namespace dsx::metrics {
namespace {

std::string scrapeOf(std::initializer_list<const prometheus::Collectable*> families) {
  std::vector<prometheus::MetricFamily> collected;
  for (const auto* f : families) {
    for (auto& c : f->Collect())
      collected.push_back(std::move(c));
  }
  return prometheus::TextSerializer().Serialize(collected);
}

TEST(MetricsFamilies, ScrapeKeepsDeclaredLabelOrderAndCumulativeBuckets) {
  // Label names out of alphabetical order: the library alone would write code before route.
  CounterFamily requests("req_total", "Requests.", {"route", "code"});
  HistogramFamily seconds("req_seconds", "Durations.", {"route", "code"}, {0.5, 1});
  CounterFamily idle("idle_total", "Never used.", {"kind"});  // a family without series

  requests.with({"/b", "200"}).Increment(2);
  requests.with({"/a", "404"}).Increment();
  requests.with({"/a", "200"}).Increment();
  Histogram& h = seconds.with({"/a", "200"});
  for (double v : {0.25, 0.5, 0.75, 1.0, 7.0})  // a bound is its own bucket's ("le")
    h.observe(v);
  EXPECT_EQ(&seconds.with({"/a", "200"}), &h);
  EXPECT_EQ(&requests.with({"/a", "404"}), &requests.with({"/a", "404"}));

  EXPECT_EQ(scrapeOf({&requests, &seconds, &idle}),
            "# HELP req_total Requests.\n"
            "# TYPE req_total counter\n"
            "req_total{route=\"/a\",code=\"200\"} 1\n"
            "req_total{route=\"/a\",code=\"404\"} 1\n"
            "req_total{route=\"/b\",code=\"200\"} 2\n"
            "# HELP req_seconds Durations.\n"
            "# TYPE req_seconds histogram\n"
            "req_seconds_count{route=\"/a\",code=\"200\"} 5\n"
            "req_seconds_sum{route=\"/a\",code=\"200\"} 9.5\n"
            "req_seconds_bucket{route=\"/a\",code=\"200\",le=\"0.5\"} 2\n"
            "req_seconds_bucket{route=\"/a\",code=\"200\",le=\"1\"} 4\n"
            "req_seconds_bucket{route=\"/a\",code=\"200\",le=\"+Inf\"} 5\n");
  EXPECT_THROW(requests.with({"/a"}), std::invalid_argument);
  EXPECT_THROW(seconds.with({"/a", "200", "GET"}), std::invalid_argument);
}

TEST(MetricsFamilies, RefusesWhatPrometheusCannotRead) {
  EXPECT_THROW(CounterFamily("2xx_total", "h", {}), std::invalid_argument);
  EXPECT_THROW(HistogramFamily("a-b_seconds", "h", {}, {1}), std::invalid_argument);
  EXPECT_THROW(HistogramFamily("d_seconds", "h", {"le"}, {1}), std::invalid_argument);
  EXPECT_THROW(HistogramFamily("d_seconds", "h", {}, {1, 1}), std::invalid_argument);
  EXPECT_THROW(HistogramFamily("d_seconds", "h", {}, {2, 1}), std::invalid_argument);
}

TEST(MetricsFamilies, ConcurrentRecordingLosesNothing) {
  CounterFamily counts("n_total", "n", {});
  HistogramFamily durations("d_seconds", "d", {}, {1, 2});
  prometheus::Counter& c = counts.with({});
  Histogram& h = durations.with({});
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        c.Increment();
        h.observe(double(t));  // 0, 1, 2, 3: integers, so the sum is exact
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(c.Value(), double(kThreads * kEach));
  EXPECT_EQ(h.counts(), (std::vector<uint64_t>{2 * kEach, kEach, kEach}));
  EXPECT_EQ(h.sum(), double(kEach * (0 + 1 + 2 + 3)));
}

TEST(MetricsFamilies, SeriesIndexFindsWhatWasAddedWhileOthersLook) {
  SeriesIndex<int, 8> index;
  int values[8] = {};
  std::atomic<bool> done{false};
  std::atomic<int> wrong{0};
  std::thread reader([&] {
    while (!done.load()) {
      for (uint64_t key = 1; key <= 9; ++key) {
        int* v = index.find(key * 8);  // all keys collide on the same first slot
        if (v && v != &values[key - 1]) ++wrong;
      }
    }
  });
  for (uint64_t key = 1; key <= 8; ++key)
    EXPECT_TRUE(index.add(key * 8, &values[key - 1]));
  EXPECT_FALSE(index.add(9 * 8, &values[0]));  // full
  done = true;
  reader.join();
  EXPECT_EQ(wrong.load(), 0);
  for (uint64_t key = 1; key <= 8; ++key)
    EXPECT_EQ(index.find(key * 8), &values[key - 1]);
  EXPECT_EQ(index.find(9 * 8), nullptr);
}

}  // namespace
}  // namespace dsx::metrics
