#pragma once
// Scheduled protection: the due rule, the 30-second scheduler, the scheduled
// job, and set_schedule, the page's one writer of the schedule settings.
//
// The scheduler keeps no state between checks: each check reads the
// registered AppState and its schedule afresh. A check that is not due reads
// memory only; the engine runs only inside a due job, under the operation
// lock:
//     Scheduler scheduler([&app] { return app.state(); });
//     std::thread([s = std::move(scheduler)]() mutable { s.run(); }).detach();
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "vyr/common/result.hpp"
#include "vyr/common/time.hpp"
#include "vyr/core/app_state.hpp"
#include "vyr/core/config.hpp"

namespace vyr::core {

inline constexpr std::chrono::seconds kSchedulerPeriod{30};
inline constexpr std::uint64_t kMinScheduleMinutes = 15;
inline constexpr std::uint64_t kMaxScheduleMinutes = 10080;  // 7 days

inline constexpr const char* kScheduledSuccessTitle = "Vyr recovery point ready";
inline constexpr const char* kScheduledSuccessBody = "The scheduled snapshot and requested verification completed.";
inline constexpr const char* kScheduledFailureTitle = "Vyr needs attention";
inline constexpr const char* kScheduledFailureBody =
    "The scheduled protection job did not complete. Open Vyr for details.";

// Due when enabled and nextRunAt is none, not RFC 3339, or names an instant
// at or before `now`. Never due while disabled.
bool schedule_due(const ScheduleConfig& schedule, time::TimePoint now);

// The scheduled job: backup, then the verification when the schedule asks
// for it, then the second copy and the offsite copy when configured,
// stopping at the first failure; then finish_job and, when that record was
// saved, one notification. Its outcome is reported only that way.
void run_scheduled_job(AppState& state, const OperationPermit& permit);

class Scheduler {
 public:
  using StateSource = std::function<std::shared_ptr<AppState>()>;
  using Sleep = std::function<void(std::chrono::seconds)>;

  // `sleep` defaults to sleeping the calling thread.
  explicit Scheduler(StateSource state, Sleep sleep = {});

  // One check: when the schedule is due, waits for the operation lock, tests
  // again and runs the scheduled job. Skipped (false) while no state is
  // registered or either of its mutexes is broken. True when a job ran.
  bool check_once();

  // Sleeps a period, checks, forever.
  [[noreturn]] void run();

 private:
  StateSource state_;
  Sleep sleep_;
};

// The set_schedule command. Interval 15 to 10080 minutes; enabling needs a
// repository and a protected folder. Stores the schedule (nextRunAt one
// interval from now, or none when disabled), then switches launch at login
// with it. Answers the stored schedule.
Result<ScheduleConfig, std::string> set_schedule(AppState& state, bool enabled, std::uint64_t interval_minutes,
                                                 bool verify_after_backup);

}  // namespace vyr::core
