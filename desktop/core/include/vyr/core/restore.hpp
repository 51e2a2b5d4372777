#pragma once
// Restore: a whole recovery point, or one entry of it, into a new folder
// inside a folder the user picked. The new folder is named with the product
// word and the local time ("Vyr Restore 2025-01-14 16-42-07") and made here,
// exclusively, before the engine writes anything into it: an entry already
// at that name (a planted link, an earlier restore of the same second) is
// refused rather than written through or merged into.
#include <string>

#include "vyr/common/result.hpp"
#include "vyr/core/app_state.hpp"

namespace vyr::core {

// Answers the path of the new restore folder. The caller holds the
// operation lock.
Result<std::string, std::string> restore_snapshot_internal(AppState& state, const OperationPermit& permit,
                                                           const std::string& snapshot_id,
                                                           const std::string& destination);

// Answers the path of the restored entry inside the new restore folder. The
// caller holds the operation lock.
Result<std::string, std::string> restore_snapshot_entry_internal(AppState& state, const OperationPermit& permit,
                                                                 const std::string& snapshot_id,
                                                                 const std::string& relative_path,
                                                                 const std::string& destination);

// The "restore_snapshot" and "restore_snapshot_entry" commands: each waits
// for the operation lock and begins no job.
Result<std::string, std::string> restore_snapshot(AppState& state, const std::string& snapshot_id,
                                                  const std::string& destination);
Result<std::string, std::string> restore_snapshot_entry(AppState& state, const std::string& snapshot_id,
                                                        const std::string& relative_path,
                                                        const std::string& destination);

}  // namespace vyr::core
