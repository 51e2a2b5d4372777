/*
 * Builds the default host from the client's built-in origins and the relay service host set at
 * build time, leaving other members at their defaults.
 */
#include "vyr/remote/remote_host.hpp"

#include "vyr/client/service_origins.hpp"

#ifndef VYR_RELAY_SERVICE_HOST
#error "VYR_RELAY_SERVICE_HOST must be set by the build"
#endif

namespace vyr::remote {

RemoteHost built_in_remote_host() {
  RemoteHost host;
  host.api_origin = std::string(client::kBuiltInApiOrigin);
  host.connect_origin = std::string(client::kBuiltInConnectOrigin);
  host.service_host = VYR_RELAY_SERVICE_HOST;
  return host;
}

}  // namespace vyr::remote
