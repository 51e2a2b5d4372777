#include "vyr/copies/cloud_replica.hpp"

#include "vyr/common/secret.hpp"
#include "vyr/common/text.hpp"
#include "vyr/copies/cloud_credential.hpp"
#include "vyr/copies/cloud_settings.hpp"
#include "vyr/core/copies_hooks.hpp"
#include "vyr/core/s3_credentials.hpp"

namespace vyr::copies {
namespace {

constexpr std::size_t kShortestSecret = 8;

// The request's texts may hold the secret and the token; they go on every
// path out.
struct WipedRequest {
  CloudReplicaRequest& request;
  ~WipedRequest() {
    wipe(request.access_key);
    wipe(request.secret_access_key);
    if (request.session_token) wipe(*request.session_token);
  }
};

}  // namespace

Result<core::CloudReplicaConfig, std::string> configure_cloud_replica(core::AppState& state,
                                                                      CloudReplicaRequest request) {
  WipedRequest wiped{request};
  auto permit = state.operation_lock.acquire();

  std::string access = text::trim(request.access_key);
  WipeOnExit wiped_access(access);
  if (access.empty() || text::code_point_length(request.secret_access_key) < kShortestSecret) {
    return err("Enter a valid S3 access key and secret key.");
  }
  auto settings = normalize_s3_config(request.endpoint, request.region, request.bucket, request.prefix);
  if (!settings) return err(std::move(settings.error()));
  {
    auto config = core::read_config(state);
    if (!config) return err(std::move(config.error()));
    if (!config->repository_path) return err("Create the primary encrypted repository first.");
  }

  std::optional<std::string> token;
  // Views only: a trimmed copy of the token would be one more to wipe.
  if (request.session_token && !text::split_white_space(*request.session_token).empty()) {
    token = *request.session_token;
  }
  core::S3Credentials credentials(std::move(access), request.secret_access_key, std::move(token));
  core::CloudReplicaConfig replica{"s3",
                                   settings->endpoint,
                                   settings->region,
                                   settings->bucket,
                                   settings->prefix,
                                   time::format_desktop(state.clock.now()),
                                   std::nullopt};

  // Kept so that a configuration that fails before its settings are saved
  // does not leave the settings already stored paired with its new keys.
  const PreviousCredential previous = PreviousCredential::take(state);
  if (auto stored = store_s3_credentials(state, credentials); !stored) return err(std::move(stored.error()));
  if (auto tested = core::run_cloud_sync(state, replica, credentials, true); !tested) {
    previous.put_back(state);
    return err(std::move(tested.error()));
  }
  auto saved = core::update_config(state, [&](core::AppConfig& fresh) {
    fresh.cloud_replica = replica;
    return ok_status();
  });
  if (!saved) {
    previous.put_back(state);
    return err(std::move(saved.error()));
  }

  if (auto synced = core::sync_cloud_internal(state, permit); !synced) return err(std::move(synced.error()));
  auto config = core::read_config(state);
  if (!config) return err(std::move(config.error()));
  if (!config->cloud_replica) return err("Vyr could not finish the cloud configuration.");
  return std::move(*config->cloud_replica);
}

Result<core::ReplicationRecord, std::string> sync_cloud_replica(core::AppState& state) {
  auto permit = state.operation_lock.acquire();
  if (auto synced = core::sync_cloud_internal(state, permit); !synced) return err(std::move(synced.error()));
  auto config = core::read_config(state);
  if (!config) return err(std::move(config.error()));
  if (!config->cloud_replica || !config->cloud_replica->last_replication) {
    return err("Cloud replication evidence is unavailable.");
  }
  return std::move(*config->cloud_replica->last_replication);
}

Status disconnect_cloud_replica(core::AppState& state) {
  auto saved = core::update_config(state, [](core::AppConfig& fresh) {
    fresh.cloud_replica.reset();
    return ok_status();
  });
  if (!saved) return err(std::move(saved.error()));
  remove_s3_credentials(state);
  return ok_status();
}

}  // namespace vyr::copies
