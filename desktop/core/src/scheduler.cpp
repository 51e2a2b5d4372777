#include "vyr/core/scheduler.hpp"

#include <thread>

#include "vyr/core/backup.hpp"
#include "vyr/core/jobs.hpp"
#include "vyr/core/verification.hpp"

namespace vyr::core {
namespace {

// A broken configuration mutex stops every check. So does a broken
// active-job mutex: begin_job would save a running record and then fail,
// leaving the schedule due, and every check would push one more record into
// the activity list until the history was gone.
bool checkable(AppState& state) { return !state.app_config.broken() && !state.active_job.broken(); }

bool due_now(AppState& state) {
  if (!checkable(state)) return false;
  auto guard = state.app_config.lock();
  if (!guard) return false;
  const ScheduleConfig& schedule = (**guard).schedule;
  return schedule.enabled && schedule_due(schedule, state.clock.now());
}

Status scheduled_steps(AppState& state, const OperationPermit& permit, JobRecord& job, bool verify) {
  if (auto backup = run_backup_internal(state, permit, job); !backup) return err(std::move(backup.error()));
  if (verify) {
    if (auto staged = update_active_job(state, job, "Re-reading every protected folder"); !staged) return staged;
    if (auto verified = verify_latest_internal(state, permit); !verified) return err(std::move(verified.error()));
  }
  return sync_configured_copies(state, permit, job);
}

}  // namespace

bool schedule_due(const ScheduleConfig& schedule, time::TimePoint now) {
  if (!schedule.enabled) return false;
  if (!schedule.next_run_at) return true;
  auto next = time::parse_rfc3339(*schedule.next_run_at);
  if (!next) return true;
  return *next <= time::Instant(now);
}

void run_scheduled_job(AppState& state, const OperationPermit& permit) {
  auto job = begin_job(state, "scheduled");
  if (!job) return;
  if (!update_active_job(state, *job, "Creating encrypted snapshots")) return;
  bool verify = false;
  {
    auto guard = state.app_config.lock();
    if (!guard) return;
    verify = (**guard).schedule.verify_after_backup;
  }

  const Status outcome = scheduled_steps(state, permit, *job, verify);
  if (!finish_job(state, *job, outcome)) return;
  // A notification that cannot be shown changes nothing: the job record
  // holds the outcome.
  if (outcome) {
    (void)state.notifier.notify(kScheduledSuccessTitle, kScheduledSuccessBody);
  } else {
    (void)state.notifier.notify(kScheduledFailureTitle, kScheduledFailureBody);
  }
}

Scheduler::Scheduler(StateSource state, Sleep sleep) : state_(std::move(state)), sleep_(std::move(sleep)) {
  if (!sleep_) sleep_ = [](std::chrono::seconds d) { std::this_thread::sleep_for(d); };
}

bool Scheduler::check_once() {
  const std::shared_ptr<AppState> state = state_ ? state_() : nullptr;
  if (!state || !due_now(*state)) return false;
  auto permit = state->operation_lock.acquire();
  // Only this second test decides: the schedule may have been disabled or
  // moved on while the check waited.
  if (!due_now(*state)) return false;
  run_scheduled_job(*state, permit);
  return true;
}

void Scheduler::run() {
  for (;;) {
    sleep_(kSchedulerPeriod);
    (void)check_once();
  }
}

Result<ScheduleConfig, std::string> set_schedule(AppState& state, bool enabled, std::uint64_t interval_minutes,
                                                 bool verify_after_backup) {
  auto permit = state.operation_lock.acquire();
  if (interval_minutes < kMinScheduleMinutes || interval_minutes > kMaxScheduleMinutes) {
    return err("Choose an interval between 15 minutes and 7 days.");
  }
  ScheduleConfig schedule;
  schedule.enabled = enabled;
  schedule.interval_minutes = interval_minutes;
  schedule.verify_after_backup = verify_after_backup;
  auto stored = update_config(state, [&](AppConfig& config) -> Status {
    if (enabled) {
      if (!config.repository_path || config.sources.empty()) {
        return err("Create a repository and choose a protected folder before scheduling backups.");
      }
      schedule.next_run_at = time::format_desktop(
          state.clock.now() + std::chrono::minutes(static_cast<std::int64_t>(interval_minutes)));
    }
    config.schedule = schedule;
    return ok_status();
  });
  if (!stored) return err(std::move(stored.error()));

  if (enabled) {
    // The schedule stays saved as enabled; the next dashboard read shows it.
    if (!state.launch_at_login.enable()) return err("Vyr could not enable launch-at-login.");
  } else {
    (void)state.launch_at_login.disable();
  }
  return schedule;
}

}  // namespace vyr::core
