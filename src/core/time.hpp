// Time: a wall-clock instant in UTC with nanosecond precision, and its RFC 3339 form.
//
// The zero value is the zero time, 0001-01-01T00:00:00Z, which the records use for "not yet"
// (a deployment that has not finished). It sorts before every other time.
#pragma once

#include <compare>
#include <cstdint>
#include <string>
#include <string_view>

#include "core/error.hpp"

namespace dsx {

class Time {
 public:
  Time() = default;  // the zero time

  static Time now();
  static Time fromUnix(int64_t seconds, int64_t nanos = 0);

  bool isZero() const { return seconds_ == kZeroSeconds && nanos_ == 0; }
  int64_t unixSeconds() const { return seconds_; }
  int32_t nanos() const { return nanos_; }

  // Seconds from earlier to this time, with fraction (negative when earlier is later).
  double secondsSince(const Time& earlier) const;
  Time addSeconds(double seconds) const;

  // UTC, "Z", up to nine fraction digits with trailing zeros removed: 2025-03-01T08:15:30.5Z.
  std::string rfc3339() const;
  // The same text appended to out (no allocation of its own).
  void appendRFC3339(std::string& out) const;
  // Reads RFC 3339 with "Z" or a numeric offset and an optional fraction.
  static Result<Time> parseRFC3339(std::string_view text);

  auto operator<=>(const Time&) const = default;

 private:
  static constexpr int64_t kZeroSeconds = -62135596800;  // 0001-01-01T00:00:00Z
  int64_t seconds_ = kZeroSeconds;
  int32_t nanos_ = 0;
};

}  // namespace dsx
