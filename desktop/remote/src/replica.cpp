/*
 * Stores the settings of a repository replica and carries out the copying. Configuring writes the
 * destination to a private JSON file; syncing reads that file, opens the enrolled repository,
 * copies it with proof and writes the resulting evidence back to the same file. A sync therefore
 * needs an earlier configuration. Both operations take path lookups as callables, so the
 * explicit-path and default-path forms share one order of checks.
 */
#include "vyr/remote/replica.hpp"

#include "vyr/client/config.hpp"
#include "vyr/common/files.hpp"
#include "vyr/core/paths.hpp"
#include "vyr/remote/paths.hpp"
#include "vyr/remote/private_files.hpp"
#include "vyr/remote/recovery_points.hpp"
#include "vyr/repository/target_repository.hpp"
#include "vyr/state/state_directory.hpp"

namespace vyr::remote {
namespace {

namespace fs = std::filesystem;
using json::Json;

constexpr const char* kInvalid = "VYR remote replica settings are invalid.";
constexpr const char* kNoKey =
    "The remote replica was not copied: the remote repository key that proves the copy is unavailable.";

// The destination is judged before the state directory is looked up.
template <class PathLookup>
Result<RemoteReplicaSettings, std::string> configure_with(std::string_view destination,
                                                  PathLookup&& replica_path) {
  auto dir = core::canonical_directory(destination, "remote replica destination");
  if (!dir) return err(std::move(dir).error());
  // Starts from fresh settings, so configuring again discards the evidence of the last
  // replication, even for the same destination.
  RemoteReplicaSettings settings;
  // The replica gets its own folder inside the chosen directory, and this full path is what gets
  // stored.
  settings.destination = core::path_text(*dir / std::string(kRemoteReplicaFolder));
  auto path = replica_path();
  if (!path) return err(std::move(path).error());
  auto written = write_remote_private_json(*path, settings.to_json());
  if (!written) return err(std::move(written).error());
  return settings;
}

// "1 remote recovery point was not copied ..." with the first point's
// reason: the user learns how much is missing and why.
std::string not_copied(const std::vector<repository::SkippedPoint>& skipped) {
  // The list must not be empty, because its front is read below; the caller checks that. Three
  // skipped points give "3 remote recovery points were not copied to the replica", followed by the
  // first point's reason in brackets.
  const std::size_t n = skipped.size();
  return std::to_string(n) + (n == 1 ? " remote recovery point was" : " remote recovery points were") +
         " not copied to the replica (" + skipped.front().error.message() + ").";
}

// config.json is looked up once the settings have been read.
template <class ConfigLookup>
Result<ReplicaSync, std::string> sync_with(const fs::path& replica_path, ConfigLookup&& config_path,
                                           const client::TargetSecretStore& secrets) {
  auto bytes = files::read_whole_errno(replica_path);
  if (!bytes) return err(files::os_error_text(bytes.error()));
  auto settings = parse_remote_replica_settings(*bytes);
  if (!settings) return err(std::move(settings).error());
  auto path = config_path();
  if (!path) return err(std::move(path).error());
  auto config = client::config::load(*path);
  if (!config) return err(config.error().message());
  const fs::path destination(settings->destination);
  // Configuring does not load the repository's path, so the overlap can only be judged here. It is
  // judged on every sync, which also covers a repository path that changed since.
  if (overlaps_repository(config->repository_path, destination)) {
    return err(std::string("Choose a remote replica outside the primary target repository."));
  }
  // Copying from a repository that is not there (a drive not mounted) would
  // copy an empty new one and record it as the last replication.
  auto repository = repository::TargetRepository::open_existing(config->repository_path);
  if (!repository) return err(repository.error().message());
  // Asked before anything is copied: a copy that cannot be proven is not
  // made at all.
  auto keys = remote_repository_keys(secrets);
  if (!keys) return err(std::string(kNoKey));
  auto copied = repository->replicate_proven_to(destination, *keys);
  if (!copied) return err(copied.error().message());
  // One skipped point is enough to fail the sync. It returns before the settings are written, so
  // the file keeps the evidence it had before.
  if (!copied->skipped.empty()) return err(not_copied(copied->skipped));
  settings->last_replication = std::move(copied->evidence);
  // A failure here is reported although the copy itself has been made; the stored evidence then
  // does not mention it.
  auto written = write_remote_private_json(replica_path, settings->to_json());
  if (!written) return err(std::move(written).error());
  return ReplicaSync{std::move(settings).value(), copied->healed_files};
}

}  // namespace

// The key for the last replication is written even when there is none, as null, which the parser
// reads back as absent.
Json RemoteReplicaSettings::to_json() const {
  Json out = Json::object();
  out["schema"] = schema;
  out["destination"] = destination;
  out["lastReplication"] = last_replication ? last_replication->to_json() : Json(nullptr);
  return out;
}

// Accepts exactly the three keys that the settings write. Schema and destination are required
// strings, the last replication may be missing or null, and an unknown key refuses the whole file.
// Every refusal gives the same sentence, whatever the cause.
Result<RemoteReplicaSettings, std::string> parse_remote_replica_settings(std::string_view bytes) {
  const std::string invalid = kInvalid;
  // The strict reader refuses a repeated key and anything after the value.
  auto value = json::parse_strict(bytes);
  if (!value || !value->is_object()) return err(invalid);
  RemoteReplicaSettings out;
  for (auto it = value->begin(); it != value->end(); ++it) {
    const std::string& key = it.key();
    if (key == "schema" || key == "destination") {
      if (!it->is_string()) return err(invalid);
      (key == "schema" ? out.schema : out.destination) = it->get<std::string>();
    } else if (key == "lastReplication") {
      if (it->is_null()) continue;
      auto evidence = repository::ReplicationEvidence::from_json(*it);
      if (!evidence) return err(invalid);
      out.last_replication = std::move(evidence).value();
    } else {
      return err(invalid);
    }
  }
  // Presence is asked for separately, because a missing key leaves the default member in `out` and
  // would otherwise go unnoticed.
  if (!value->contains("schema") || !value->contains("destination") || out.schema != kRemoteReplicaSchema) {
    return err(invalid);
  }
  return out;
}

Result<fs::path, std::string> remote_replica_path() {
  auto dir = state::config::default_state_directory();
  if (!dir) return err(dir.error().message());
  return *dir / "replication.json";
}

Result<RemoteReplicaSettings, std::string> configure_remote_replica(std::string_view destination,
                                                                    const fs::path& replica_path) {
  return configure_with(destination, [&]() -> Result<fs::path, std::string> { return replica_path; });
}

Result<RemoteReplicaSettings, std::string> configure_remote_replica(std::string_view destination) {
  return configure_with(destination, remote_replica_path);
}

// Adds the healed count to the answer only. It must stay out of the stored settings, whose parser
// would refuse the extra key.
Json ReplicaSync::to_json() const {
  Json out = settings.to_json();
  out["healedFiles"] = healed_files;
  return out;
}

Result<ReplicaSync, std::string> sync_remote_replica(const fs::path& replica_path, const fs::path& config_path,
                                                     const client::TargetSecretStore& secrets) {
  return sync_with(replica_path, [&]() -> Result<fs::path, std::string> { return config_path; }, secrets);
}

// Finds the settings path at once but the configuration path only through the lookup, so
// unreadable settings are reported before a failure to find the host's paths.
Result<ReplicaSync, std::string> sync_remote_replica(const RemoteHost& host) {
  auto replica_path = remote_replica_path();
  if (!replica_path) return err(std::move(replica_path).error());
  return sync_with(
      *replica_path,
      [&]() -> Result<fs::path, std::string> {
        auto paths = remote_target_paths(host);
        if (!paths) return err(std::move(paths).error());
        return paths->config_path;
      },
      remote_secrets(host));
}

}  // namespace vyr::remote
