#pragma once
// RFC 3339 time stamps and an injectable clock.
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "vyr/common/result.hpp"

namespace vyr::time {

using TimePoint = std::chrono::sys_time<std::chrono::nanoseconds>;

// Accepts any RFC 3339 date-time: "T"/"t"/" " separator, "Z"/"z" or a numeric
// offset, any number of fractional digits (kept to nanoseconds, rest
// truncated). Second 60 is accepted only as 23:59:60 UTC and read as
// 23:59:59.999999999. Instants outside what TimePoint holds (about 1677 to
// 2262) are refused, not wrapped. Error text is English.
Result<TimePoint, std::string> parse_rfc3339(std::string_view text);

// Desktop form: UTC written with "+00:00"; fractional seconds only when not
// zero, as 3, 6 or 9 digits (the fewest that hold the value).
std::string format_desktop(TimePoint t);
// Receiver form: whole seconds, "Z".
std::string format_receiver(TimePoint t);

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
