#pragma once
// The enrolled device's three secrets in the system's secret store: the
// Ed25519 signing seed, the X25519 encryption secret and the repository root
// secret, 32 raw bytes each, under the service receiver identifier +
// ".identity.v1". One identity per user account, wherever the configuration
// lies.
#include <cstdint>
#include <span>
#include <string>

#include "vyr/common/result.hpp"
#include "vyr/common/secret.hpp"
#include "vyr/platform/secret_store.hpp"
#include "vyr/state/target_error.hpp"

namespace vyr::client {

using state::TargetError;

class TargetSecretStore {
 public:
  // The store is borrowed and must outlive this object. `service` is the
  // identity's service name; the default is the receiver's own.
  explicit TargetSecretStore(platform::SecretStore& store);
  TargetSecretStore(platform::SecretStore& store, std::string service);

  const std::string& service() const { return service_; }

  // Each reads its item anew (nothing is cached) and answers exactly 32
  // bytes, or "... is unavailable" / "An VYR target ... item has an invalid
  // length" (Identity).
  Result<SecretBytes, TargetError> signing() const;
  Result<SecretBytes, TargetError> encryption() const;
  Result<SecretBytes, TargetError> repository() const;

  // Stores all three (each 32 bytes). When the first is refused nothing else
  // is touched; when the second or third is refused all three items are
  // deleted, older ones included, so no half-replaced identity remains.
  Result<void, TargetError> put(std::span<const std::uint8_t> signing_seed,
                                std::span<const std::uint8_t> encryption_secret,
                                std::span<const std::uint8_t> repository_secret) const;

  // Deletes the three items; missing items and failures are ignored.
  void clear() const;

 private:
  Result<SecretBytes, TargetError> read(std::string_view account, const char* unavailable) const;
  bool store(std::string_view account, std::span<const std::uint8_t> secret) const;

  platform::SecretStore& store_;
  std::string service_;
};

// The receiver's identity service: receiver identifier + ".identity.v1".
std::string identity_service();

}  // namespace vyr::client
