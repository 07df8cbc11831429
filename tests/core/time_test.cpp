/*
 * Checks that times survive the trip to RFC 3339 text and back, and that text with an offset
 * becomes UTC while malformed text gives no value.
 */
#include "core/time.hpp"

#include <gtest/gtest.h>

namespace dsx {
namespace {

TEST(Time, RFC3339Form) {
  struct Case {
    Time t;
    const char* text;
  };
  // Trailing zeros of the fraction are dropped: 500000000 ns prints as .5, 1000 ns as .000001.
  const Case cases[] = {
      {Time(), "0001-01-01T00:00:00Z"},
      {Time::fromUnix(0), "1970-01-01T00:00:00Z"},
      {Time::fromUnix(1740816930, 500000000), "2025-03-01T08:15:30.5Z"},
      {Time::fromUnix(1740816930, 123456789), "2025-03-01T08:15:30.123456789Z"},
      {Time::fromUnix(1740816930, 1000), "2025-03-01T08:15:30.000001Z"},
      {Time::fromUnix(-1, 0), "1969-12-31T23:59:59Z"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(c.t.rfc3339(), c.text);
    auto back = Time::parseRFC3339(c.text);
    ASSERT_TRUE(back) << c.text;
    EXPECT_EQ(*back, c.t) << c.text;
  }
  EXPECT_TRUE(Time().isZero());
  // The zero Time lies about 62.1 billion seconds before 1970, so it still sorts below this one.
  EXPECT_LT(Time(), Time::fromUnix(-60000000000));
}

TEST(Time, ParsesOffsetsAndRejectsJunk) {
  auto t = Time::parseRFC3339("2025-03-01T16:15:30+08:00");
  ASSERT_TRUE(t);
  EXPECT_EQ(t->rfc3339(), "2025-03-01T08:15:30Z");
  for (const char* bad : {"", "2025-03-01", "2025-13-01T00:00:00Z", "2025-03-01T00:00:00",
                          "2025-03-01T00:00:00.Z", "2025-02-30T00:00:00Z"}) {
    EXPECT_FALSE(Time::parseRFC3339(bad)) << bad;
  }
}

}  // namespace
}  // namespace dsx
