#pragma once
// The secret store of Linux desktops: the Secret Service (the system keyring,
// e.g. gnome-keyring) through libsecret.
#include "vyr/platform/secret_store.hpp"

namespace vyr::platform {

// Items carry two attributes, "service" and "username" (the account), under a
// schema whose name is not matched, so items that another program stored
// under the same pair are found too. Values are raw bytes in and out.
class KeyringSecretStore final : public SecretStore {
 public:
  SecretResult<SecretBytes> find(const std::string& service, const std::string& account) override;
  bool contains(const std::string& service, const std::string& account) override;
  // The Secret Service replaces an item of the same attributes, so `add`
  // never answers `duplicate`.
  SecretResult<void> add(const std::string& service, const std::string& account,
                         std::span<const std::uint8_t> secret) override;
  SecretResult<void> update(const std::string& service, const std::string& account,
                            std::span<const std::uint8_t> secret) override;
  SecretResult<void> remove(const std::string& service, const std::string& account) override;
};

}  // namespace vyr::platform
