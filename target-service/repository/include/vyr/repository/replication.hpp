#pragma once
// Copying a target repository's committed recovery points into a second
// folder, file by file, never deleting anything there.
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vyr/common/json.hpp"
#include "vyr/common/result.hpp"
#include "vyr/repository/repository_error.hpp"

namespace vyr::repository {

struct ReplicationEvidence {
  std::uint64_t copied_files = 0;     // files newly written by this run
  std::uint64_t copied_bytes = 0;     // their total size
  std::uint64_t recovery_points = 0;  // commits the destination lists afterwards
  std::string completed_at;           // UTC time when the copying began

  bool operator==(const ReplicationEvidence&) const = default;

  // copiedFiles, copiedBytes, recoveryPoints, completedAt.
  vyr::json::Json to_json() const;
  // All four keys with their types (others ignored); else InvalidMetadata.
  static Result<ReplicationEvidence, RemoteRepositoryError> from_json(const vyr::json::Json& value);
};

// A recovery point a replication left out: its commit was not written in
// the replica, as one of its objects could not be copied sound there.
struct SkippedPoint {
  std::string commit_id;
  RemoteRepositoryError error;
};

// One replication run: its evidence, the points it left out (in the order
// of the source's commits) and the replica files it replaced because they
// failed to authenticate while the source's did (counted in the evidence's
// copied files too).
struct ReplicationRun {
  ReplicationEvidence evidence;
  std::vector<SkippedPoint> skipped;
  std::uint64_t healed_files = 0;
};

}  // namespace vyr::repository
