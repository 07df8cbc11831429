// The upload's progress reports: when they come and what they say, over a stream read in
// pieces, with a report interval too long to pass during the test and one that always passes.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "dsx/artifacts/upload_progress_reader.hpp"

// A namespace of its own: the test binary compiles its files in unity batches.
namespace dsx::upload_progress {
namespace {

using namespace std::chrono_literals;
using Report = std::pair<int64_t, int64_t>;

struct Case {
  std::string name;
  size_t streamBytes;  // what the wrapped stream holds
  int64_t total;       // the declared size
  size_t piece;        // bytes asked for per read
  SteadyClock::duration every;
  std::vector<Report> reports;
};

TEST(UploadProgressReader, ReportsFirstReadExactEndEndOfStreamAndWhenTheIntervalPassed) {
  Case cases[] = {
      // First read, exact end, end of stream; nothing in between within the interval.
      {"exact", 10, 10, 3, 1h, {{3, 10}, {10, 10}, {10, 10}}},
      // A short file: its last report shows fewer bytes than declared.
      {"short", 7, 10, 3, 1h, {{3, 10}, {7, 10}}},
      // A long file already cut at the declared size plus one: never equals the total.
      {"long", 11, 10, 4, 1h, {{4, 10}, {11, 10}}},
      // An interval that has always passed: every read reports.
      {"every read", 6, 6, 2, 0s, {{2, 6}, {4, 6}, {6, 6}, {6, 6}}},
  };
  for (const auto& c : cases) {
    std::string stream(c.streamBytes, 'x');
    size_t at = 0;
    http::BodySource source = [&](char* dst, size_t n) -> Result<size_t> {
      size_t k = std::min(n, stream.size() - at);
      std::memcpy(dst, stream.data() + at, k);
      at += k;
      return k;
    };
    std::vector<Report> seen;
    uploadProgressReader reader(
        source, c.total, [&](int64_t read, int64_t total) { seen.emplace_back(read, total); },
        c.every);
    std::vector<char> buf(c.piece);
    while (true) {
      auto got = reader.Read(buf.data(), buf.size());
      ASSERT_TRUE(got) << c.name;
      if (*got == 0) break;
    }
    EXPECT_EQ(seen, c.reports) << c.name;
    EXPECT_EQ(reader.read(), int64_t(c.streamBytes)) << c.name;
  }
}

TEST(UploadProgressReader, AFailedReadIsReportedAndPassedOnUnchanged) {
  int calls = 0;
  http::BodySource source = [&](char*, size_t n) -> Result<size_t> {
    if (++calls == 2) return fail("read /drive/t1.bin: Input/output error");
    return n;
  };
  std::vector<Report> seen;
  uploadProgressReader reader(
      source, 100, [&](int64_t read, int64_t total) { seen.emplace_back(read, total); }, 1h);
  char buf[8];
  ASSERT_TRUE(reader.Read(buf, sizeof buf));
  auto failed = reader.Read(buf, sizeof buf);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().text(), "read /drive/t1.bin: Input/output error");
  EXPECT_EQ(seen, (std::vector<Report>{{8, 100}, {8, 100}}));

  // Without a callback nothing is reported and the bytes still flow.
  uploadProgressReader quiet([](char*, size_t n) -> Result<size_t> { return n; }, 8, nullptr, 0s);
  EXPECT_EQ(quiet.Read(buf, sizeof buf).value_or(0), sizeof buf);
}

TEST(UploadProgressReader, TickRepeatsTheCountOnlyAfterTheFirstReadAndWhenTheIntervalPassed) {
  http::BodySource source = [](char*, size_t n) -> Result<size_t> { return n; };
  char buf[8];
  std::vector<Report> seen;
  auto record = [&](int64_t read, int64_t total) { seen.emplace_back(read, total); };

  uploadProgressReader due(source, 100, record, 0s);
  due.tick();  // nothing read yet: the upload has not begun
  EXPECT_TRUE(seen.empty());
  ASSERT_TRUE(due.Read(buf, sizeof buf));
  due.tick();
  due.tick();
  EXPECT_EQ(seen, (std::vector<Report>{{8, 100}, {8, 100}, {8, 100}}));

  seen.clear();
  uploadProgressReader notDue(source, 100, record, 1h);
  ASSERT_TRUE(notDue.Read(buf, sizeof buf));
  notDue.tick();
  EXPECT_EQ(seen, (std::vector<Report>{{8, 100}}));
}

}  // namespace
}  // namespace dsx::upload_progress
