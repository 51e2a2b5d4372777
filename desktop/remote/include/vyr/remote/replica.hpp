#pragma once
// The remote replica: a second copy of the target repository in a folder the
// user chose, copied on demand. replication.json (beside config.json) holds
// where it lives and the evidence of its last successful copy.
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vyr/client/identity_store.hpp"
#include "vyr/common/json.hpp"
#include "vyr/common/result.hpp"
#include "vyr/remote/remote_host.hpp"
#include "vyr/repository/replication.hpp"

namespace vyr::remote {

inline constexpr std::string_view kRemoteReplicaSchema = "vyr.remote-replica-settings.v1";
inline constexpr std::string_view kRemoteReplicaFolder = "VYR Remote Target Replica";

struct RemoteReplicaSettings {
  std::string schema = std::string(kRemoteReplicaSchema);
  std::string destination;  // absolute: the chosen folder, resolved, joined with the replica folder name
  std::optional<repository::ReplicationEvidence> last_replication;

  bool operator==(const RemoteReplicaSettings&) const = default;

  // schema, destination, lastReplication (null when none).
  json::Json to_json() const;
};

// One object, nothing after it but white space, keys among the three and
// none twice; schema and destination texts; lastReplication absent, null or
// replication evidence; the schema tag. Else "VYR remote replica settings
// are invalid.". The destination text is not judged here.
Result<RemoteReplicaSettings, std::string> parse_remote_replica_settings(std::string_view bytes);

// The receiver state directory joined with "replication.json".
Result<std::filesystem::path, std::string> remote_replica_path();

// Records the replica folder inside `destination`; an earlier
// lastReplication is dropped. Neither config.json nor the repository is read.
Result<RemoteReplicaSettings, std::string> configure_remote_replica(std::string_view destination,
                                                                    const std::filesystem::path& replica_path);
Result<RemoteReplicaSettings, std::string> configure_remote_replica(std::string_view destination);

// The answer of a sync: the settings as stored, and how many damaged replica
// files the run replaced (not stored in replication.json).
struct ReplicaSync {
  RemoteReplicaSettings settings;
  std::uint64_t healed_files = 0;

  // schema, destination, lastReplication, healedFiles.
  json::Json to_json() const;
};

// Copies the enrolled repository into the recorded folder, point by point,
// proving each point copied in this run by reading its objects back from
// the replica with the repository keys, and records the copy's evidence only
// when every point was copied and proven. The repository must exist: a
// missing one fails with "remote repository I/O failed" and leaves
// replication.json as it was; so does a run that left points out (its
// sentence names how many) or one without the key.
Result<ReplicaSync, std::string> sync_remote_replica(const std::filesystem::path& replica_path,
                                                     const std::filesystem::path& config_path,
                                                     const client::TargetSecretStore& secrets);
Result<ReplicaSync, std::string> sync_remote_replica(const RemoteHost& host);

}  // namespace vyr::remote
