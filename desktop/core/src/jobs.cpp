#include "vyr/core/jobs.hpp"

#include <algorithm>
#include <chrono>

#include "vyr/common/time.hpp"
#include "vyr/core/sentences.hpp"
#include "vyr/core/state_file.hpp"

namespace vyr::core {
namespace {

// now + minutes, held at the last representable whole second for intervals
// that only a hand-edited state file can hold.
time::TimePoint add_minutes(time::TimePoint now, std::uint64_t minutes) {
  const auto last = std::chrono::floor<std::chrono::seconds>(time::TimePoint::max());
  if (now >= last) return last;
  const auto room = std::chrono::duration_cast<std::chrono::minutes>(last - now).count();
  if (minutes > static_cast<std::uint64_t>(room)) return last;
  return now + std::chrono::minutes(static_cast<std::int64_t>(minutes));
}

void keep_newest(std::vector<JobRecord>& activity) {
  if (activity.size() > kMaxActivity) activity.resize(kMaxActivity);
}

}  // namespace

std::string failure_status(std::string_view sentence) {
  // ASCII lowering finds the word exactly as full Unicode lowering would: the
  // only non-ASCII letters that lower to ASCII (KELVIN SIGN to "k", and
  // U+0130 to "i" plus a combining dot) cannot form "cancelled".
  std::string lowered(sentence);
  std::transform(lowered.begin(), lowered.end(), lowered.begin(),
                 [](unsigned char c) { return static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c); });
  return lowered.find("cancelled") != std::string::npos ? "cancelled" : "failed";
}

Result<JobRecord, std::string> begin_job(AppState& state, const std::string& trigger) {
  state.cancel_requested.store(false, std::memory_order_release);

  JobRecord job;
  job.started_at = time::format_desktop(state.clock.now());
  job.id = "job-" + std::to_string(time::unix_millis(state.clock.now()));
  job.trigger = trigger;
  job.status = "running";
  job.message = "Preparing protected folders";

  auto stored = update_config(state, [&](AppConfig& config) {
    config.activity.insert(config.activity.begin(), job);
    keep_newest(config.activity);
    return ok_status();
  });
  if (!stored) return err(std::move(stored.error()));

  auto active = state.active_job.lock();
  if (!active) return err(std::move(active.error()));
  **active = job;
  return job;
}

Status update_active_job(AppState& state, JobRecord& job, const std::string& stage) {
  job.message = stage;
  auto active = state.active_job.lock();
  if (!active) return err(std::move(active.error()));
  **active = job;
  return ok_status();
}

Status finish_job(AppState& state, JobRecord& job, const Status& outcome) {
  job.ended_at = time::format_desktop(state.clock.now());
  if (outcome) {
    job.status = "completed";
    job.message = completion_text(job.trigger);
  } else {
    job.status = failure_status(outcome.error());
    job.message = outcome.error();
  }

  auto stored = update_config(state, [&](AppConfig& config) {
    auto same = std::find_if(config.activity.begin(), config.activity.end(),
                             [&](const JobRecord& r) { return r.id == job.id; });
    if (same != config.activity.end()) {
      *same = job;
    } else {
      config.activity.insert(config.activity.begin(), job);
    }
    if (config.schedule.enabled) {
      config.schedule.next_run_at =
          time::format_desktop(add_minutes(state.clock.now(), config.schedule.interval_minutes));
    }
    keep_newest(config.activity);
    return ok_status();
  });
  if (!stored) return err(std::move(stored.error()));

  auto active = state.active_job.lock();
  if (!active) return err(std::move(active.error()));
  (**active).reset();
  return ok_status();
}

Status cancel_active_job(AppState& state) {
  state.cancel_requested.store(true, std::memory_order_release);
  if (auto child = state.engine_child.take()) {
    // A kill of our own child cannot fail short of a reaped one, which the
    // facility turns into a no-op.
    child->kill();
    return ok_status();
  }
  auto active = state.active_job.lock();
  if (!active) return err(std::move(active.error()));
  if ((**active).has_value()) return ok_status();
  return err("There is no active protection job to cancel.");
}

}  // namespace vyr::core
