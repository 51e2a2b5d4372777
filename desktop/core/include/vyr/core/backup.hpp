#pragma once
// The backup run: one recovery point of every protected folder, then the
// repository's list read back.
#include <string>
#include <vector>

#include "vyr/common/result.hpp"
#include "vyr/core/app_state.hpp"
#include "vyr/core/config.hpp"
#include "vyr/core/snapshots.hpp"

namespace vyr::core {

// Applies the policy and takes a snapshot of each protected folder, in stored
// order, testing the cancel flag before each; then lists the recovery points.
// Works on the configuration copied at its start. The caller holds the
// operation lock and has begun `job`. Succeeds only when the list shows, for
// every protected folder, a recovery point that ended at or after the job
// began; else "The backup engine finished without a new recovery point for
// <folder>.".
Result<std::vector<SnapshotRecord>, std::string> run_backup_internal(AppState& state, const OperationPermit& permit,
                                                                     const JobRecord& job);

// After a job's snapshots: the second copy, then the offsite copy, each only
// when configured at the moment it starts (an unreadable configuration
// counts as not configured), each announced as the job's stage. The first
// failure ends it.
Status sync_configured_copies(AppState& state, const OperationPermit& permit, JobRecord& job);

// The "Back up now" command: a "manual" job around run_backup_internal and the
// configured copies. Answers the list read after the snapshots, or the job's
// failure sentence (or finish_job's, when the record could not be stored).
Result<std::vector<SnapshotRecord>, std::string> run_backup(AppState& state);

}  // namespace vyr::core
