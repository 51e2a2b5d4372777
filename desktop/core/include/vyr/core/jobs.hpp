#pragma once
// Protection jobs: the brackets around a manual backup, a manual verification
// or a scheduled run. The runner holds the operation lock throughout:
//     auto permit = state.operation_lock.acquire();
//     auto job = begin_job(state, "manual");            // clears the cancel flag
//     if (!job) return err(job.error());
//     if (auto s = update_active_job(state, *job, "Creating encrypted snapshots"); !s) return s;
//     Status outcome = ...;                             // the work
//     if (auto f = finish_job(state, *job, outcome); !f) return f;
// cancel_active_job may be called from any thread at any time, without the
// operation lock.
#include <string>

#include "vyr/common/result.hpp"
#include "vyr/core/app_state.hpp"
#include "vyr/core/config.hpp"

namespace vyr::core {

// Records a running job at the front of the activity list (saved) and makes
// it the active job.
Result<JobRecord, std::string> begin_job(AppState& state, const std::string& trigger);

// Sets the job's stage text and publishes it as the active job (not saved).
Status update_active_job(AppState& state, JobRecord& job, const std::string& stage);

// Ends the job: completed, or failed/cancelled from the failure's sentence;
// replaces its activity record, moves the schedule's next run while the
// schedule is enabled, saves, and clears the active job.
Status finish_job(AppState& state, JobRecord& job, const Status& outcome);

// Sets the cancel flag, then kills the engine child in the slot if there is
// one. With no child: success while a job is active, else "There is no active
// protection job to cancel.". The flag stays set until the next job begins.
Status cancel_active_job(AppState& state);

// "cancelled" when the failure sentence contains the word in any letter case,
// else "failed".
std::string failure_status(std::string_view sentence);

}  // namespace vyr::core
