#pragma once
// Comparing two recovery points: the engine's statistics of what changed
// between their root folders, told in one short text.
#include <string>
#include <string_view>

#include "vyr/common/json.hpp"
#include "vyr/common/result.hpp"
#include "vyr/core/app_state.hpp"

namespace vyr::core {

struct SnapshotComparison {
  std::string older_snapshot_id;  // the arguments, unchanged
  std::string newer_snapshot_id;
  std::string summary;

  bool operator==(const SnapshotComparison&) const = default;
};

// Keys: olderSnapshotId, newerSnapshotId, summary.
json::Json to_json(const SnapshotComparison& v);

// The summary of the engine's `diff --stats-only` output: the non-zero
// counters of added, removed, modified and metadata-only changes of files
// and then folders, joined by " · "; the all-zero text when none is set;
// the trimmed output itself when it is not JSON. Never fails. A counter that
// is not a whole number within 64 bits counts as 0.
std::string summarize_snapshot_diff(std::string_view engine_output);

// Finds both points in the list (membership is the only test of the
// identifiers) and compares their root objects. The caller holds the
// operation lock.
Result<SnapshotComparison, std::string> compare_snapshots_internal(AppState& state, const OperationPermit& permit,
                                                                   const std::string& older_snapshot_id,
                                                                   const std::string& newer_snapshot_id);

// The "compare_snapshots" command: waits for the operation lock, begins no job.
Result<SnapshotComparison, std::string> compare_snapshots(AppState& state, const std::string& older_snapshot_id,
                                                          const std::string& newer_snapshot_id);

}  // namespace vyr::core
