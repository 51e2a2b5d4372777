#include "vyr/core/copies_hooks.hpp"

#include "vyr/common/secret.hpp"
#include "vyr/core/engine.hpp"
#include "vyr/core/s3_credentials.hpp"

namespace vyr::core {
namespace {

ReplicationRecord replication_record(const AppState& state, bool completed, const char* completed_message,
                                     const char* failed_message) {
  return ReplicationRecord{time::format_desktop(state.clock.now()), completed ? "completed" : "failed",
                           completed ? completed_message : failed_message};
}

// The record is saved whatever the engine did; a failed save hides the
// engine's outcome, since the evidence of it is lost.
template <class Engine>
Status answer(const Result<AppConfig, std::string>& stored, const Engine& engine) {
  if (!stored) return err(stored.error());
  if (!engine) return err(engine.error());
  return ok_status();
}

}  // namespace

Status run_cloud_sync(AppState& state, const CloudReplicaConfig& replica, const S3Credentials& credentials,
                      bool dry_run) {
  EnvPairs env = {{"AWS_ACCESS_KEY_ID", credentials.access_key},
                  {"AWS_SECRET_ACCESS_KEY", credentials.secret_access_key}};
  // A token inherited from the desktop's own environment would reach the
  // engine beside a key pair it does not belong to, and be sent with it.
  std::vector<std::string> dropped;
  if (credentials.session_token) {
    env.emplace_back("AWS_SESSION_TOKEN", *credentials.session_token);
  } else {
    dropped.emplace_back("AWS_SESSION_TOKEN");
  }

  std::vector<std::string> words = {"repository", "sync-to", "s3", "--bucket=" + replica.bucket};
  // The engine takes "--endpoint=" literally and refuses it; without the
  // flag it uses its public default, which is what an empty stored endpoint
  // (a hand-edited state file) can only mean.
  if (!replica.endpoint.empty()) words.push_back("--endpoint=" + replica.endpoint);
  words.push_back("--region=" + replica.region);
  words.push_back("--prefix=" + replica.prefix);
  if (dry_run) words.push_back("--dry-run");
  const auto engine = run_kopia_with_env(state, words, env, std::nullopt, dropped);
  for (auto& [name, value] : env) wipe(value);
  if (!engine) return err(engine.error());
  return ok_status();
}

Status sync_secondary_internal(AppState& state, const OperationPermit&) {
  auto config = read_config(state);
  if (!config) return err(std::move(config.error()));
  if (!config->secondary_repository_path) return ok_status();

  const std::string path = *config->secondary_repository_path;
  const auto engine = run_kopia(state, {"repository", "sync-to", "filesystem", "--path=" + path, "--delete"});
  const auto stored = update_config(state, [&](AppConfig& fresh) {
    // A copy disconnected (or replaced) meanwhile gets no record: a record
    // without its path would later read as a second copy that works.
    if (fresh.secondary_repository_path == path) {
      fresh.last_replication = replication_record(state, engine.ok(), "Secondary repository synchronized",
                                                  "Secondary repository needs attention");
    }
    return ok_status();
  });
  return answer(stored, engine);
}

Status sync_cloud_internal(AppState& state, const OperationPermit&) {
  auto config = read_config(state);
  if (!config) return err(std::move(config.error()));
  if (!config->cloud_replica) return err("Connect an S3-compatible cloud replica first.");
  const CloudReplicaConfig replica = *config->cloud_replica;

  auto credentials = load_s3_credentials(state);
  if (!credentials) return err(std::move(credentials.error()));
  const Status engine = run_cloud_sync(state, replica, *credentials, false);

  const auto stored = update_config(state, [&](AppConfig& fresh) {
    // A replica disconnected meanwhile gets no record.
    if (fresh.cloud_replica) {
      fresh.cloud_replica->last_replication =
          replication_record(state, engine.ok(), "Cloud repository synchronized", "Cloud repository needs attention");
    }
    return ok_status();
  });
  return answer(stored, engine);
}

}  // namespace vyr::core
