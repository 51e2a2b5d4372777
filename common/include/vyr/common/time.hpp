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
// truncated), leap second 60 read as 59.999999999. Error text is English.
Result<TimePoint, std::string> parse_rfc3339(std::string_view text);

// Desktop form: UTC written with "+00:00"; fractional seconds only when not
// zero, as 3, 6 or 9 digits (the fewest that hold the value).
std::string format_desktop(TimePoint t);
// Receiver form: whole seconds, "Z".
std::string format_receiver(TimePoint t);

std::int64_t unix_millis(TimePoint t);
std::int64_t unix_seconds(TimePoint t);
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
