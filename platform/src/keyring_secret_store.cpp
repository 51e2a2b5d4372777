#include "vyr/platform/keyring_secret_store.hpp"

// The item-path calls, in libsecret since 0.7, still carry this guard.
#define SECRET_API_SUBJECT_TO_CHANGE 1
#include <libsecret/secret.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <utility>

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

// One item proxy per service and account, kept for the life of the process.
// libsecret's own lookup keeps about 1.4 KiB of every answer it decodes, and
// each new item proxy about 1 KiB; the receiver reads its signing seed for
// every request, so it grew by some 3 KiB per object received, without end.
// Reading through a kept proxy costs nothing per read. The proxy holds the
// last value read in libsecret's locked, wiped memory.
struct ItemCache {
  std::mutex mutex;
  std::map<std::pair<std::string, std::string>, SecretItem*> items;
};
ItemCache& item_cache() {
  static ItemCache* cache = new ItemCache();  // never destroyed: threads may read at exit
  return *cache;
}

// The path of the item the pair names, as libsecret's lookup chooses it: the
// first unlocked one, else the first locked one once it is unlocked. Empty
// when there is none.
SecretResult<std::string> item_path(SecretService* service, const std::string& name, const std::string& account) {
  GHashTable* attributes =
      secret_attributes_build(schema(), "service", name.c_str(), "username", account.c_str(), nullptr);
  gchar** unlocked = nullptr;
  gchar** locked = nullptr;
  GError* error = nullptr;
  const gboolean searched =
      secret_service_search_for_dbus_paths_sync(service, schema(), attributes, nullptr, &unlocked, &locked, &error);
  g_hash_table_unref(attributes);
  std::string path;
  if (searched && !error) {
    if (unlocked && unlocked[0]) {
      path = unlocked[0];
    } else if (locked && locked[0]) {
      const gchar* one[] = {locked[0], nullptr};
      gchar** opened = nullptr;
      secret_service_unlock_dbus_paths_sync(service, one, nullptr, &opened, &error);
      if (!error && opened && opened[0]) path = opened[0];
      g_strfreev(opened);
    }
  }
  g_strfreev(unlocked);
  g_strfreev(locked);
  if (!searched || error) return err(unavailable(error));
  return path;
}

}  // namespace

SecretResult<SecretBytes> KeyringSecretStore::find(const std::string& service, const std::string& account) {
  GError* error = nullptr;
  SecretService* secret_service = secret_service_get_sync(SECRET_SERVICE_OPEN_SESSION, nullptr, &error);
  if (!secret_service) return err(unavailable(error));
  auto path = item_path(secret_service, service, account);
  if (!path || path->empty()) {
    g_object_unref(secret_service);
    if (!path) return err(std::move(path).error());
    return err(missing());
  }

  ItemCache& cache = item_cache();
  std::lock_guard lock(cache.mutex);
  SecretItem*& item = cache.items[{service, account}];
  if (item && *path != g_dbus_proxy_get_object_path(G_DBUS_PROXY(item))) {
    g_object_unref(item);  // replaced by another item of the same pair
    item = nullptr;
  }
  if (!item) item = secret_item_new_for_dbus_path_sync(secret_service, path->c_str(), SECRET_ITEM_NONE, nullptr, &error);
  g_object_unref(secret_service);
  if (!item) return err(unavailable(error));
  if (!secret_item_load_secret_sync(item, nullptr, &error)) return err(unavailable(error));
  SecretValue* value = secret_item_get_secret(item);
  if (!value) return err(missing());
  gsize length = 0;
  const gchar* data = secret_value_get(value, &length);
  SecretBytes out(length);
  if (length != 0) std::copy(data, data + length, reinterpret_cast<char*>(out.data()));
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
