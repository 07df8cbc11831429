// The exposition-format writer and the series it writes: exact text for every kind of value and
// label, cumulative histogram buckets, and counts that stay exact when many threads record.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <thread>
#include <vector>

#include "core/metrics/registry.hpp"
#include "core/metrics/series_index.hpp"
#include "core/metrics/text_format.hpp"

namespace dsx::metrics {
namespace {

TEST(MetricsText, ValuesAreWrittenSoTheyReadBackExactly) {
  const struct {
    double value;
    const char* text;
  } cases[] = {
      {0, "0"},
      {1, "1"},
      {0.1, "0.1"},
      {2.5e-05, "2.5e-05"},
      {12345678901, "12345678901"},
      {-3.75, "-3.75"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(formatValue(c.value), c.text) << c.text;
}

TEST(MetricsText, LabelValuesAndHelpAreEscaped) {
  TextWriter out;
  out.family("x_total", "counter", "A \\ back\nslash and \"quotes\" stay");
  const Label labels[] = {{"a", "back\\slash"}, {"b", "say \"hi\"\nthen go"}, {"c", "路由"}};
  out.sample("x_total", labels, uint64_t{7});
  out.sample("x_total", {}, 0.5);
  EXPECT_EQ(out.text(),
            "# HELP x_total A \\\\ back\\nslash and \"quotes\" stay\n"
            "# TYPE x_total counter\n"
            "x_total{a=\"back\\\\slash\",b=\"say \\\"hi\\\"\\nthen go\",c=\"路由\"} 7\n"
            "x_total 0.5\n");
}

TEST(MetricsText, RegistryWritesFamiliesInOrderWithCumulativeBuckets) {
  Registry registry;
  auto& requests = registry.counter("req_total", "Requests.", {"route", "code"});
  auto& seconds = registry.histogram("req_seconds", "Durations.", {"route"}, {0.5, 1});
  registry.counter("idle_total", "Never used.", {"kind"});  // a family without series

  requests.with({"/b", "200"}).inc(2);
  requests.with({"/a", "404"}).inc();
  Histogram& h = seconds.with({"/a"});
  for (double v : {0.25, 0.5, 0.75, 1.0, 7.0})  // a bound is its own bucket's ("le")
    h.observe(v);

  TextWriter out;
  registry.write(out);
  EXPECT_EQ(out.text(),
            "# HELP req_total Requests.\n"
            "# TYPE req_total counter\n"
            "req_total{route=\"/a\",code=\"404\"} 1\n"
            "req_total{route=\"/b\",code=\"200\"} 2\n"
            "# HELP req_seconds Durations.\n"
            "# TYPE req_seconds histogram\n"
            "req_seconds_bucket{route=\"/a\",le=\"0.5\"} 2\n"
            "req_seconds_bucket{route=\"/a\",le=\"1\"} 4\n"
            "req_seconds_bucket{route=\"/a\",le=\"+Inf\"} 5\n"
            "req_seconds_sum{route=\"/a\"} 9.5\n"
            "req_seconds_count{route=\"/a\"} 5\n"
            "# HELP idle_total Never used.\n"
            "# TYPE idle_total counter\n");
  EXPECT_THROW(requests.with({"/a"}), std::invalid_argument);
}

TEST(MetricsText, ConcurrentRecordingLosesNothing) {
  Registry registry;
  auto& counts = registry.counter("n_total", "n", {});
  auto& durations = registry.histogram("d_seconds", "d", {}, {1, 2});
  Counter& c = counts.with({});
  Histogram& h = durations.with({});
  constexpr int kThreads = 4, kEach = 20000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        c.inc();
        h.observe(double(t));  // 0, 1, 2, 3: integers, so the sum is exact
      }
    });
  }
  for (auto& t : threads)
    t.join();
  EXPECT_EQ(c.value(), uint64_t(kThreads * kEach));
  EXPECT_EQ(h.counts(), (std::vector<uint64_t>{2 * kEach, kEach, kEach}));
  EXPECT_EQ(h.sum(), double(kEach * (0 + 1 + 2 + 3)));
}

TEST(MetricsText, SeriesIndexFindsWhatWasAddedWhileOthersLook) {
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
