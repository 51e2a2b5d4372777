#include "vyr/platform/keyring_secret_store.hpp"

#include <libsecret/secret.h>

#include <algorithm>

namespace vyr::platform {
namespace {

// Matched on the attributes alone: the engine and other tools store their
// items under their own schema names.
const SecretSchema* schema() {
  static const SecretSchema kSchema = {
      "org.freedesktop.Secret.Generic",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"username", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &kSchema;
}

SecretStoreError unavailable(GError* error) {
  SecretStoreError out{SecretStoreError::Kind::unavailable,
                       error && error->message ? error->message : "the secret service failed"};
  if (error) g_error_free(error);
  return out;
}

SecretStoreError missing() { return {SecretStoreError::Kind::not_found, "no such item"}; }

}  // namespace

SecretResult<SecretBytes> KeyringSecretStore::find(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  SecretValue* value = secret_password_lookup_binary_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                          "username", account.c_str(), nullptr);
  if (error) {
    if (value) secret_value_unref(value);
    return err(unavailable(error));
  }
  if (!value) return err(missing());
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  SecretBytes out(length);
  if (length != 0) std::copy(data, data + length, reinterpret_cast<char*>(out.data()));
  // libsecret keeps the value in its own wiped memory; release it at once.
  secret_value_unref(value);
  return out;
}

bool KeyringSecretStore::contains(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  // Without SECRET_SEARCH_UNLOCK the search neither unlocks nor prompts.
  GList* found = secret_password_search_sync(schema(), SECRET_SEARCH_NONE, nullptr, &error, "service",
                                             service.c_str(), "username", account.c_str(), nullptr);
  if (error) {
    g_error_free(error);
    if (found) g_list_free_full(found, g_object_unref);
    return false;
  }
  const bool any = found != nullptr;
  g_list_free_full(found, g_object_unref);
  return any;
}

SecretResult<void> KeyringSecretStore::add(const std::string& service, const std::string& account,
                                           std::span<const std::uint8_t> secret) {
  const std::string label = service + " (" + account + ")";
  SecretValue* value = secret_value_new(reinterpret_cast<const gchar*>(secret.data()),
                                        static_cast<gssize>(secret.size()), "application/octet-stream");
  GError* error = nullptr;
  const gboolean stored =
      secret_password_store_binary_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), value, nullptr, &error,
                                        "service", service.c_str(), "username", account.c_str(), nullptr);
  secret_value_unref(value);
  if (!stored || error) return err(unavailable(error));
  return {};
}

SecretResult<void> KeyringSecretStore::update(const std::string& service, const std::string& account,
                                              std::span<const std::uint8_t> secret) {
  if (!contains(service, account)) return err(missing());
  return add(service, account, secret);
}

SecretResult<void> KeyringSecretStore::remove(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  const gboolean removed = secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(),
                                                      "username", account.c_str(), nullptr);
  if (error) return err(unavailable(error));
  if (!removed) return err(missing());
  return {};
}

}  // namespace vyr::platform
