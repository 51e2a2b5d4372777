#pragma once
// The two copy synchronisations that a backup run (and the scheduler's job)
// makes after its snapshots. Callers hold the operation lock and have begun a
// job. With no copy configured each runs nothing, records nothing and
// succeeds. Otherwise it runs the engine once and, whatever the engine's
// outcome, records a ReplicationRecord on a fresh copy of the configuration;
// the answer is the save's sentence, else the engine's, else success.
#include <string>

#include "vyr/common/result.hpp"
#include "vyr/core/app_state.hpp"
#include "vyr/core/config.hpp"
#include "vyr/core/s3_credentials.hpp"

namespace vyr::core {

// "repository", "sync-to", "filesystem", "--path=<second copy>", "--delete".
Status sync_secondary_internal(AppState& state, const OperationPermit& permit);

// One engine run of "repository", "sync-to", "s3", "--bucket=<bucket>",
// "--endpoint=<endpoint>", "--region=<region>" (also when empty),
// "--prefix=<prefix>", then "--dry-run" when asked; no passphrase. The
// credential goes only into the engine's environment: AWS_ACCESS_KEY_ID,
// AWS_SECRET_ACCESS_KEY and, when it has one, AWS_SESSION_TOKEN. Answers the
// runner's sentence unchanged on failure; records nothing.
Status run_cloud_sync(AppState& state, const CloudReplicaConfig& replica, const S3Credentials& credentials,
                      bool dry_run);

// run_cloud_sync with the stored replica and the credential read from the
// secret store (its sentence is answered and nothing runs when that fails).
// No replica: "Connect an S3-compatible cloud replica first.".
Status sync_cloud_internal(AppState& state, const OperationPermit& permit);

}  // namespace vyr::core
