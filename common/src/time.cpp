#include "vyr/common/time.hpp"

#include <cstdio>
#include <ctime>
#include <limits>

namespace vyr::time {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;
constexpr std::int64_t kSecondsPerDay = 86'400;

std::int64_t floor_div(std::int64_t a, std::int64_t b) {
  const std::int64_t q = a / b;
  return (a % b != 0 && (a < 0) != (b < 0)) ? q - 1 : q;
}

// Days since 1970-01-01 in the proleptic Gregorian calendar (H. Hinnant's
// days_from_civil).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
  y -= m <= 2;
  const std::int64_t era = floor_div(y, 400);
  const auto yoe = static_cast<unsigned>(y - era * 400);
  const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
  const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
  return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

struct Civil {
  std::int64_t year;
  unsigned month, day;
};

Civil civil_from_days(std::int64_t z) {
  z += 719468;
  const std::int64_t era = floor_div(z, 146097);
  const auto doe = static_cast<unsigned>(z - era * 146097);
  const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const unsigned mp = (5 * doy + 2) / 153;
  const unsigned d = doy - (153 * mp + 2) / 5 + 1;
  const unsigned m = mp < 10 ? mp + 3 : mp - 9;
  return {static_cast<std::int64_t>(yoe) + era * 400 + (m <= 2), m, d};
}

bool is_leap(std::int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(std::int64_t y, unsigned m) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && is_leap(y) ? 29 : kDays[m - 1];
}

// Reads exactly `n` ASCII digits at `pos`.
bool digits(std::string_view s, std::size_t pos, std::size_t n, unsigned& out) {
  if (pos + n > s.size()) return false;
  out = 0;
  for (std::size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
    out = out * 10 + static_cast<unsigned>(s[i] - '0');
  }
  return true;
}

std::string format_whole_seconds(std::int64_t seconds) {
  const std::int64_t days = floor_div(seconds, kSecondsPerDay);
  const std::int64_t sod = seconds - days * kSecondsPerDay;
  const Civil c = civil_from_days(days);
  char buf[64];
  std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(c.year), c.month,
                c.day, static_cast<int>(sod / 3600), static_cast<int>(sod / 60 % 60), static_cast<int>(sod % 60));
  return buf;
}

Result<Instant, std::string> refuse(const char* why) {
  return err(std::string("Not an RFC 3339 date-time: ") + why + ".");
}

}  // namespace

// Layout: YYYY-MM-DD(T|t| )hh:mm:ss[.f+](Z|z|(+|-)hh:mm), fields of fixed width.
// A leap second (second 60) is taken only where one can occur, at 23:59:60
// UTC (after the offset is applied), and is read as 23:59:59.999999999 so that
// it still orders before the next second.
Instant::Instant(TimePoint t) {
  // Remainder-based: multiplying the floored second back overflows at
  // TimePoint::min().
  const std::int64_t ns = t.time_since_epoch().count();
  const std::int64_t r = ns % kNanosPerSecond;
  seconds = r < 0 ? ns / kNanosPerSecond - 1 : ns / kNanosPerSecond;
  nanos = static_cast<std::int32_t>(r < 0 ? r + kNanosPerSecond : r);
}

Instant plus_seconds(Instant t, std::int64_t seconds) {
  std::int64_t sum;
  if (__builtin_add_overflow(t.seconds, seconds, &sum)) {
    return seconds > 0 ? Instant(std::numeric_limits<std::int64_t>::max(), 999'999'999)
                       : Instant(std::numeric_limits<std::int64_t>::min(), 0);
  }
  return {sum, t.nanos};
}

TimePoint to_time_point(Instant t) {
  // Before 1970 borrow one second first, so that the earliest instants
  // (whose whole second alone is out of range) still fit.
  const std::int64_t borrow = t.seconds < 0 && t.nanos > 0 ? 1 : 0;
  std::int64_t total;
  if (__builtin_mul_overflow(t.seconds + borrow, kNanosPerSecond, &total) ||
      __builtin_add_overflow(total, t.nanos - borrow * kNanosPerSecond, &total)) {
    return t.seconds < 0 ? TimePoint::min() : TimePoint::max();
  }
  return TimePoint(std::chrono::nanoseconds(total));
}

Result<Instant, std::string> parse_rfc3339(std::string_view s) {
  unsigned year, month, day, hour, minute, second;
  if (!digits(s, 0, 4, year) || s.size() < 5 || s[4] != '-' || !digits(s, 5, 2, month) || s.size() < 8 ||
      s[7] != '-' || !digits(s, 8, 2, day)) {
    return refuse("the date is not written as YYYY-MM-DD");
  }
  if (s.size() < 11 || (s[10] != 'T' && s[10] != 't' && s[10] != ' ')) {
    return refuse("the date is not followed by \"T\" and a time");
  }
  if (!digits(s, 11, 2, hour) || s.size() < 14 || s[13] != ':' || !digits(s, 14, 2, minute) ||
      s.size() < 17 || s[16] != ':' || !digits(s, 17, 2, second)) {
    return refuse("the time is not written as hh:mm:ss");
  }
  if (month < 1 || month > 12) return refuse("the month is out of range");
  if (day < 1 || day > days_in_month(year, month)) return refuse("the day is out of range for its month");
  if (hour > 23) return refuse("the hour is out of range");
  if (minute > 59) return refuse("the minute is out of range");
  if (second > 60) return refuse("the second is out of range");

  std::size_t pos = 19;
  std::int64_t nanos = 0;
  if (pos < s.size() && s[pos] == '.') {
    ++pos;
    const std::size_t first = pos;
    std::int64_t scale = 100'000'000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;  // digits past nanoseconds are dropped
      scale /= 10;
      ++pos;
    }
    if (pos == first) return refuse("the fraction of a second has no digits");
  }

  std::int64_t offset = 0;  // seconds east of UTC
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    ++pos;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    unsigned oh, om;
    if (!digits(s, pos + 1, 2, oh) || s.size() < pos + 4 || s[pos + 3] != ':' || !digits(s, pos + 4, 2, om)) {
      return refuse("the offset is not written as +hh:mm or -hh:mm");
    }
    if (oh > 23 || om > 59) return refuse("the offset is out of range");
    offset = (s[pos] == '-' ? -1 : 1) * static_cast<std::int64_t>(oh * 3600 + om * 60);
    pos += 6;
  } else {
    return refuse("the offset (\"Z\" or +hh:mm) is missing");
  }
  if (pos != s.size()) return refuse("text follows the offset");

  const bool leap = second == 60;
  std::int64_t seconds = days_from_civil(year, month, day) * kSecondsPerDay + hour * 3600 + minute * 60 +
                         (leap ? 59 : second) - offset;
  if (leap) {
    if (floor_div(seconds, kSecondsPerDay) * kSecondsPerDay + kSecondsPerDay - 1 != seconds) {
      return refuse("a leap second can only be 23:59:60 UTC");
    }
    nanos = kNanosPerSecond - 1;
  }

  return Instant(seconds, static_cast<std::int32_t>(nanos));
}

std::string format_desktop(Instant p) {
  std::string out = format_whole_seconds(p.seconds);
  if (p.nanos != 0) {
    char frac[24];
    if (p.nanos % 1'000'000 == 0) {
      std::snprintf(frac, sizeof frac, ".%03lld", static_cast<long long>(p.nanos / 1'000'000));
    } else if (p.nanos % 1'000 == 0) {
      std::snprintf(frac, sizeof frac, ".%06lld", static_cast<long long>(p.nanos / 1'000));
    } else {
      std::snprintf(frac, sizeof frac, ".%09lld", static_cast<long long>(p.nanos));
    }
    out += frac;
  }
  return out + "+00:00";
}

std::string format_receiver(Instant t) { return format_whole_seconds(t.seconds) + "Z"; }

std::string format_local(TimePoint t, const char* pattern) {
  const std::time_t seconds = static_cast<std::time_t>(Instant(t).seconds);
  std::tm local{};
  if (::localtime_r(&seconds, &local) == nullptr) return {};
  char out[256];
  const std::size_t n = std::strftime(out, sizeof out, pattern, &local);
  return std::string(out, n);
}

std::int64_t unix_millis(TimePoint t) { return floor_div(t.time_since_epoch().count(), 1'000'000); }

std::int64_t unix_seconds(TimePoint t) { return Instant(t).seconds; }

TimePoint from_unix_millis(std::int64_t ms) {
  std::int64_t ns;
  if (__builtin_mul_overflow(ms, std::int64_t{1'000'000}, &ns)) {
    ns = ms < 0 ? std::numeric_limits<std::int64_t>::min() : std::numeric_limits<std::int64_t>::max();
  }
  return TimePoint(std::chrono::nanoseconds(ns));
}

TimePoint SystemClock::now() const {
  return std::chrono::time_point_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now());
}

const Clock& system_clock() {
  static const SystemClock clock;
  return clock;
}

}  // namespace vyr::time
