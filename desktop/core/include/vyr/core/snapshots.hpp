#pragma once
// The repository's recovery points as the engine lists them.
//
// The list is never stored: every reader asks the engine again through
// list_snapshots_internal (caller holds the operation lock). It is ordered by
// the instant endTime names, newest first (see sort_newest_first).
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/common/json.hpp"
#include "vyr/common/result.hpp"
#include "vyr/core/app_state.hpp"

namespace vyr::core {

struct SnapshotRecord {
  std::string id;
  std::string source_path;
  std::string start_time;  // as the engine wrote them
  std::string end_time;
  std::uint64_t total_size = 0;
  std::uint64_t file_count = 0;  // the engine's fileCount + cachedFiles
  std::uint64_t directory_count = 0;
  std::string root_object_id;

  bool operator==(const SnapshotRecord&) const = default;
};

// Keys: id, sourcePath, startTime, endTime, totalSize, fileCount,
// directoryCount, rootObjectId.
json::Json to_json(const SnapshotRecord& v);
json::Json to_json(const std::vector<SnapshotRecord>& list);

inline constexpr const char* kSnapshotHistoryUnreadable = "Vyr could not understand the snapshot history.";

// Reads the engine's `snapshot list --json` output: one JSON array, nothing
// but whitespace around it. Any unreadable element fails the whole list with
// kSnapshotHistoryUnreadable. The list comes back sorted newest first.
Result<std::vector<SnapshotRecord>, std::string> parse_snapshots(std::string_view engine_output);

// Newest end first, by the instant endTime names; equal instants keep their
// order; records whose endTime is not RFC 3339 come after all others, in
// descending text order.
void sort_newest_first(std::vector<SnapshotRecord>& list);

// The first record whose id is `id` byte for byte; nullptr when none is.
const SnapshotRecord* find_snapshot(const std::vector<SnapshotRecord>& list, std::string_view id);

// "snapshot", "list", "--json" through the runner, then parse_snapshots.
Result<std::vector<SnapshotRecord>, std::string> list_snapshots_internal(AppState& state,
                                                                         const OperationPermit& permit);

}  // namespace vyr::core
