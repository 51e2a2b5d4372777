#pragma once
// The second copy: a mirror of the primary repository in a folder on
// another drive, made by the engine (sync_secondary_internal, kept in the
// protection core because every backup run calls it).
//
// The two task commands take the operation lock first and hold it to their
// answer; the disconnect takes none, so it may land while a synchronisation
// runs, and that run then records nothing.
#include <string>

#include "vyr/common/result.hpp"
#include "vyr/core/app_state.hpp"
#include "vyr/core/config.hpp"

namespace vyr::copies {

// The replica folder's name inside the chosen destination.
inline constexpr const char* kReplicaFolderName = "Vyr Repository Replica";

// Checks the destination, makes "<destination>/Vyr Repository Replica",
// stores it as the second copy and synchronises it once. Answers the
// replica folder's path. A failed first synchronisation leaves the second
// copy configured with its "failed" record.
Result<std::string, std::string> configure_secondary_repository(core::AppState& state, const std::string& destination);

// One synchronisation; answers the record it stored.
Result<core::ReplicationRecord, std::string> sync_secondary_repository(core::AppState& state);

// Forgets the second copy and its record; the replica's data stays.
Status disconnect_secondary_repository(core::AppState& state);

}  // namespace vyr::copies
