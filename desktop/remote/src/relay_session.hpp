/*
 * Gathers what a relay command needs into one value, or returns the first failure as text. The
 * order matters: the paths locate config.json and the trust pin, and the configuration supplies
 * the origins for the client.
 */
#pragma once
// How the relay commands begin: the remote paths, config.json, the relay
// client built from the configuration's origins, and the identity.
#include <string>

#include "relay_access.hpp"
#include "vyr/client/config.hpp"
#include "vyr/client/identity_store.hpp"
#include "vyr/client/target_client.hpp"
#include "vyr/common/result.hpp"
#include "vyr/remote/paths.hpp"
#include "vyr/remote/remote_host.hpp"

namespace vyr::remote::detail {

struct RelaySession {
  RemoteTargetPaths paths;
  client::TargetConfig config;
  client::TargetClient client;
  client::TargetSecretStore secrets;
};

inline Result<RelaySession, std::string> relay_session(const RemoteHost& host) {
  auto paths = remote_target_paths(host);
  if (!paths) return err(std::move(paths).error());
  auto config = client::config::load(paths->config_path);
  if (!config) return err(config.error().message());
  auto made = relay_client(host, *paths, config->api_origin, config->connect_origin);
  if (!made) return err(std::move(made).error());
  auto secrets = target_secrets(host);
  if (!secrets) return err(std::move(secrets).error());
  // Everything is moved only here, after the last step that can fail; the client was built from
  // `paths` and `config` while both were still whole.
  return RelaySession{std::move(paths).value(), std::move(config).value(), std::move(made).value(),
                      std::move(secrets).value()};
}

}  // namespace vyr::remote::detail
