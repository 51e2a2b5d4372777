#pragma once
// The offsite copy's three commands. The engine copies the local repository
// into an S3 bucket (core::run_cloud_sync); the settings live in
// state.json's cloudReplica, the credential only in the secret store.
//
// The two task commands take the operation lock first and hold it to their
// answer, both engine runs included; the disconnect takes none, so it may
// land while a synchronisation runs, and that run then records nothing.
#include <optional>
#include <string>

#include "vyr/common/result.hpp"
#include "vyr/core/app_state.hpp"
#include "vyr/core/config.hpp"

namespace vyr::copies {

// The page's fields as typed; the secret key and the token are wiped by the
// command once it is done with them.
struct CloudReplicaRequest {
  std::string endpoint;
  std::string region;
  std::string bucket;
  std::string prefix;
  std::string access_key;
  std::string secret_access_key;
  std::optional<std::string> session_token;
};

// Checks the keys, then the settings, then that a primary repository
// exists; stores the credential, tests it with a dry run, saves the settings
// and synchronises once. Answers the stored settings. Until the settings are
// saved, any failure puts the credential item back as it was (or removes the
// new one when there was none), so an offsite copy already configured keeps
// working with its own keys.
Result<core::CloudReplicaConfig, std::string> configure_cloud_replica(core::AppState& state,
                                                                      CloudReplicaRequest request);

// One synchronisation; answers the record it stored.
Result<core::ReplicationRecord, std::string> sync_cloud_replica(core::AppState& state);

// Forgets the settings, then removes the credential item; the bucket's data
// stays. A failed save leaves both.
Status disconnect_cloud_replica(core::AppState& state);

}  // namespace vyr::copies
