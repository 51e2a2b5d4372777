#pragma once
// RFC 3339 time stamps and an injectable clock.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vyr/common/result.hpp"

namespace vyr::time {

// What the clock gives: 64-bit nanoseconds, about 1677 to 2262.
using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// Any instant an RFC 3339 text can name (years 0000 to 9999 and an offset
// either side): whole seconds since 1970 rounded toward the past, and the
// nanoseconds past that second. Seconds and nanoseconds are carried apart so
// no year overflows; every TimePoint converts to one exactly.
struct Instant {
  std::int64_t seconds = 0;
  std::int32_t nanos = 0;  // 0 to 999,999,999

  constexpr Instant() = default;
  constexpr Instant(std::int64_t s, std::int32_t n) : seconds(s), nanos(n) {}
  Instant(TimePoint t);  // NOLINT: implicit on purpose, so clock times compare with read ones

  friend constexpr bool operator==(const Instant&, const Instant&) = default;
  friend constexpr auto operator<=>(const Instant&, const Instant&) = default;
};

// `t` moved by whole seconds, held at the ends of the 64-bit range.
Instant plus_seconds(Instant t, std::int64_t seconds);
// The clock's form of `t`, held at TimePoint's ends.
TimePoint to_time_point(Instant t);

// Accepts any RFC 3339 date-time: "T"/"t"/" " separator, "Z"/"z" or a numeric
// offset, any number of fractional digits (kept to nanoseconds, rest
// truncated). Second 60 is accepted only as 23:59:60 UTC and read as
// 23:59:59.999999999. Error text is English.
Result<Instant, std::string> parse_rfc3339(std::string_view text);

// Desktop form: UTC written with "+00:00"; fractional seconds only when not
// zero, as 3, 6 or 9 digits (the fewest that hold the value). Years 0000 to
// 9999 are written with four digits.
std::string format_desktop(Instant t);
// Receiver form: whole seconds, "Z".
std::string format_receiver(Instant t);

// `t` in the process's local time zone (TZ, else the system's), written
// with a strftime pattern such as "%Y-%m-%d %H-%M-%S"; seconds toward the
// past. Empty when the time cannot be shown there.
std::string format_local(TimePoint t, const char* pattern);

// Both round toward the past, also before 1970.
std::int64_t unix_millis(TimePoint t);
std::int64_t unix_seconds(TimePoint t);
// Saturates at the ends of TimePoint's range.
TimePoint from_unix_millis(std::int64_t ms);

class Clock {
 public:
  virtual ~Clock() = default;
  virtual TimePoint now() const = 0;
};

class SystemClock final : public Clock {
 public:
  TimePoint now() const override;
};

// A clock for tests: returns whatever it was last set to.
class FixedClock final : public Clock {
 public:
  explicit FixedClock(TimePoint t) : t_(t) {}
  TimePoint now() const override { return t_; }
  void set(TimePoint t) { t_ = t; }
  void advance(std::chrono::nanoseconds d) { t_ += d; }

 private:
  TimePoint t_;
};

// The process-wide system clock.
const Clock& system_clock();

}  // namespace vyr::time
