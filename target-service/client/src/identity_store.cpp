/*
 * Keeps the target's three secrets, for signing, encryption and the repository, as separate items
 * under one service name in the platform's secret store. Reads go through one helper that enforces
 * the fixed length, and writes add an item or replace the one already there. The three belong
 * together: when a later write fails, all are removed, so that no partial identity is left behind.
 */
#include "vyr/client/identity_store.hpp"

#include "vyr/client/constants.hpp"
#include "vyr/state/state_directory.hpp"

namespace vyr::client {
namespace {

// Sentences that name the store take the platform's name for it ("macOS
// Keychain rejected ...", "The system keyring rejected ...").
std::string store_sentence(std::string_view rest) {
  return platform::secret_store_name_first() + " " + std::string(rest);
}

std::string invalid_length_sentence() {
#if defined(__APPLE__)
  return "An VYR target Keychain item has an invalid length";
#else
  return "An VYR target item in " + std::string(platform::secret_store_name()) + " has an invalid length";
#endif
}

}  // namespace

std::string identity_service() {
  return std::string(state::config::receiver_identifier()) + std::string(kIdentityServiceSuffix);
}

TargetSecretStore::TargetSecretStore(platform::SecretStore& store) : TargetSecretStore(store, identity_service()) {}

TargetSecretStore::TargetSecretStore(platform::SecretStore& store, std::string service)
    : store_(store), service_(std::move(service)) {}

Result<SecretBytes, TargetError> TargetSecretStore::read(std::string_view account, const char* unavailable) const {
  auto found = store_.find(service_, std::string(account));
  // Any failed lookup gives the caller's sentence, so a missing item and a refused access look the
  // same.
  if (!found) return err(TargetError::identity(unavailable));
  // A wrong length is dropped here; the buffer wipes itself.
  if (found->size() != kIdentitySecretBytes) return err(TargetError::identity(invalid_length_sentence()));
  return std::move(found).value();
}

Result<SecretBytes, TargetError> TargetSecretStore::signing() const {
  return read(kSigningAccount, "The VYR target signing identity is unavailable");
}
Result<SecretBytes, TargetError> TargetSecretStore::encryption() const {
  return read(kEncryptionAccount, "The VYR target encryption identity is unavailable");
}
Result<SecretBytes, TargetError> TargetSecretStore::repository() const {
  return read(kRepositoryAccount, "The VYR target repository key is unavailable");
}

// Add, or update when the store answers that the item exists.
bool TargetSecretStore::store(std::string_view account, std::span<const std::uint8_t> secret) const {
  const std::string name(account);
  auto added = store_.add(service_, name, secret);
  if (added) return true;
  // Just a duplicate leads to an update. After any other refusal the write counts as failed and no
  // update is tried.
  if (added.error().kind != platform::SecretStoreError::Kind::duplicate) return false;
  return store_.update(service_, name, secret).ok();
}

Result<void, TargetError> TargetSecretStore::put(std::span<const std::uint8_t> signing_seed,
                                                 std::span<const std::uint8_t> encryption_secret,
                                                 std::span<const std::uint8_t> repository_secret) const {
  // Written first, and nothing is cleared if it is refused, since this call has stored nothing
  // yet.
  if (!store(kSigningAccount, signing_seed)) {
    return err(TargetError::identity(store_sentence("rejected the VYR target signing identity")));
  }
  // The repository key is not tried once the encryption key is refused. The clearing also takes
  // the signing seed written above and any items from before this call.
  if (!store(kEncryptionAccount, encryption_secret) || !store(kRepositoryAccount, repository_secret)) {
    clear();
    return err(TargetError::identity(store_sentence("rejected the VYR target identity")));
  }
  return {};
}

void TargetSecretStore::clear() const {
  // Each removal's outcome is ignored, so an item that is missing does not keep the others from
  // being removed.
  for (std::string_view account : {kSigningAccount, kEncryptionAccount, kRepositoryAccount}) {
    (void)store_.remove(service_, std::string(account));
  }
}

}  // namespace vyr::client
