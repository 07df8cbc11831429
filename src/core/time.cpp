/*
 * Keeps an instant as whole seconds since 1970 plus nanoseconds from 0 to 999,999,999, and
 * converts it to and from text. now, addSeconds and parseRFC3339 build their result through
 * fromUnix, which brings the two parts into that range. Instants before 1970 have negative seconds
 * but still count nanoseconds forward, so comparing seconds first and nanoseconds second gives the
 * right order.
 */
#include "core/time.hpp"

#include <charconv>
#include <chrono>
#include <cstdio>

namespace dsx {

namespace {

using namespace std::chrono;

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Reads exactly n decimal digits at text[pos...].
bool readDigits(std::string_view text, size_t pos, size_t n, int& out) {
  if (pos + n > text.size()) return false;
  out = 0;
  for (size_t i = pos; i < pos + n; ++i) {
    if (text[i] < '0' || text[i] > '9') return false;
    out = out * 10 + (text[i] - '0');
  }
  return true;
}

}  // namespace

Time Time::now() {
  auto ns = duration_cast<nanoseconds>(system_clock::now().time_since_epoch()).count();
  int64_t sec = ns / kNanosPerSecond;
  int64_t rem = ns % kNanosPerSecond;
  if (rem < 0) {
    rem += kNanosPerSecond;
    --sec;
  }
  return fromUnix(sec, rem);
}

Time Time::fromUnix(int64_t seconds, int64_t nanos) {
  seconds += nanos / kNanosPerSecond;
  nanos %= kNanosPerSecond;
  // Integer division truncates toward zero, so a negative remainder borrows one second: (5,
  // -1,500,000,000) becomes 4 and -500,000,000, then 3 and 500,000,000, which is 3.5 seconds.
  if (nanos < 0) {
    nanos += kNanosPerSecond;
    --seconds;
  }
  Time t;
  t.seconds_ = seconds;
  t.nanos_ = static_cast<int32_t>(nanos);
  return t;
}

double Time::secondsSince(const Time& earlier) const {
  // The parts are subtracted as integers before conversion, since a double holding present-day
  // Unix seconds has no room left for nanoseconds. The second term may be negative: 5.1 less 3.9
  // is 2 - 0.8 = 1.2.
  return static_cast<double>(seconds_ - earlier.seconds_) +
         static_cast<double>(nanos_ - earlier.nanos_) / 1e9;
}

Time Time::addSeconds(double seconds) const {
  // The cast truncates, so both parts share the sign: -1.25 gives -1 and -250,000,000, and
  // fromUnix does the borrowing.
  auto whole = static_cast<int64_t>(seconds);
  auto frac = static_cast<int64_t>((seconds - static_cast<double>(whole)) * 1e9);
  return fromUnix(seconds_ + whole, nanos_ + frac);
}

std::string Time::rfc3339() const {
  std::string out;
  appendRFC3339(out);
  return out;
}

void Time::appendRFC3339(std::string& out) const {
  int64_t days = seconds_ / 86400;
  int64_t secOfDay = seconds_ % 86400;
  if (secOfDay < 0) {
    secOfDay += 86400;
    --days;
  }
  year_month_day ymd{sys_days{std::chrono::days{days}}};
  // Written digit by digit: the records file holds thousands of times and is rewritten often.
  char buf[40];
  char* p = buf;
  auto digits = [&p](int64_t v, int width) {
    for (int i = width - 1; i >= 0; --i, v /= 10)
      p[i] = char('0' + v % 10);
    p += width;
  };
  digits(int(ymd.year()), 4);
  *p++ = '-';
  digits(unsigned(ymd.month()), 2);
  *p++ = '-';
  digits(unsigned(ymd.day()), 2);
  *p++ = 'T';
  digits(secOfDay / 3600, 2);
  *p++ = ':';
  digits(secOfDay / 60 % 60, 2);
  *p++ = ':';
  digits(secOfDay % 60, 2);
  if (nanos_ != 0) {
    *p++ = '.';
    digits(nanos_, 9);
    // Stops at a nonzero digit, which must exist as nanos_ is not 0, so the point stays:
    // 500,000,000 leaves ".5".
    while (p[-1] == '0')
      --p;
  }
  *p++ = 'Z';
  out.append(buf, p);
}

Result<Time> Time::parseRFC3339(std::string_view text) {
  auto bad = [&] {
    return fail("parsing time \"" + std::string(text) + "\": not an RFC 3339 time");
  };
  int y, mo, d, h, mi, s;
  // The minimum of 20 bytes covers 19 for date and time and one for the zone, so the fixed indexes
  // here and text[19] below exist.
  if (!readDigits(text, 0, 4, y) || text.size() < 20 || text[4] != '-' ||
      !readDigits(text, 5, 2, mo) || text[7] != '-' || !readDigits(text, 8, 2, d) ||
      (text[10] != 'T' && text[10] != 't') || !readDigits(text, 11, 2, h) || text[13] != ':' ||
      !readDigits(text, 14, 2, mi) || text[16] != ':' || !readDigits(text, 17, 2, s)) {
    return bad();
  }
  year_month_day ymd{year{y}, month{unsigned(mo)}, day{unsigned(d)}};
  if (!ymd.ok() || h > 23 || mi > 59 || s > 59) return bad();

  size_t pos = 19;
  int64_t nanos = 0;
  if (text[pos] == '.') {
    size_t start = ++pos;
    while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9')
      ++pos;
    size_t digits = pos - start;
    if (digits == 0 || digits > 9) return bad();
    int64_t scale = kNanosPerSecond;
    for (size_t i = start; i < pos; ++i) {
      // The first digit counts tenths: ".25" gives 2 * 100,000,000 + 5 * 10,000,000 = 250,000,000.
      scale /= 10;
      nanos += (text[i] - '0') * scale;
    }
  }
  int64_t offset = 0;
  std::string_view zone = text.substr(pos);
  if (zone == "Z" || zone == "z") {
    offset = 0;
  } else {
    int oh, om;
    if (zone.size() != 6 || (zone[0] != '+' && zone[0] != '-') || !readDigits(zone, 1, 2, oh) ||
        zone[3] != ':' || !readDigits(zone, 4, 2, om) || oh > 23 || om > 59) {
      return bad();
    }
    offset = (oh * 3600 + om * 60) * (zone[0] == '-' ? -1 : 1);
  }
  int64_t days = sys_days{ymd}.time_since_epoch().count();
  // The offset is subtracted to reach UTC: 10:15:30+02:00 less 7200 seconds is 08:15:30Z.
  return fromUnix(days * 86400 + h * 3600 + mi * 60 + s - offset, nanos);
}

}  // namespace dsx
