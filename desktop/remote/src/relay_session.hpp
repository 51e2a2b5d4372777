#pragma once
// How the relay commands begin: the remote paths, config.json, the trust pin
// and the relay client built from the configuration's origins.
#include <string>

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
  auto pin = client::TargetClient::load_trust(paths->trust_pin_path);
  if (!pin) return err(pin.error().message());
  auto made = client::TargetClient::create(config->api_origin, config->connect_origin, std::move(pin).value(),
                                           host.client_options);
  if (!made) return err(made.error().message());
  return RelaySession{std::move(paths).value(), std::move(config).value(), std::move(made).value(),
                      client::TargetSecretStore(*host.secret_store)};
}

}  // namespace vyr::remote::detail
