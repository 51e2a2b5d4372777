#pragma once
// The relay client as every remote command builds it: the trust pin the
// desktop carries, two origins, the host's client options; and the
// receiver's identity in the host's secret store.
#include <string>
#include <string_view>

#include "vyr/client/identity_store.hpp"
#include "vyr/client/target_client.hpp"
#include "vyr/common/result.hpp"
#include "vyr/remote/paths.hpp"
#include "vyr/remote/remote_host.hpp"

namespace vyr::remote::detail {

inline Result<client::TargetClient, std::string> relay_client(const RemoteHost& host, const RemoteTargetPaths& paths,
                                                              std::string_view api_origin,
                                                              std::string_view connect_origin) {
  auto pin = client::TargetClient::load_trust(paths.trust_pin_path);
  if (!pin) return err(pin.error().message());
  auto relay = client::TargetClient::create(api_origin, connect_origin, std::move(*pin), host.client_options);
  if (!relay) return err(relay.error().message());
  return std::move(relay).value();
}

inline Result<client::TargetSecretStore, std::string> target_secrets(const RemoteHost& host) {
  if (!host.secret_store) return err("The VYR target signing identity is unavailable");
  return client::TargetSecretStore(*host.secret_store);
}

}  // namespace vyr::remote::detail
