#include "vyr/platform/keyring.hpp"

#ifndef __APPLE__
#include <gio/gio.h>
#include <sys/stat.h>

#include <cstdlib>
#include <optional>
#include <string>
#endif

namespace vyr::platform {
namespace {

#ifdef __APPLE__

class Keychain final : public KeyringProbe {
 public:
  bool reachable() const override { return true; }
};
using SystemProbe = Keychain;

#else

// A slow bus must not hold a command for long; activating a Secret Service
// that is installed but not running takes well under this.
constexpr int kCallTimeoutMs = 5000;

// The session bus's address without starting one (no autolaunch).
std::optional<std::string> session_bus_address() {
  if (const char* address = std::getenv("DBUS_SESSION_BUS_ADDRESS"); address != nullptr && *address != '\0') {
    return std::string(address);
  }
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  if (runtime == nullptr || *runtime == '\0') return std::nullopt;
  const std::string socket = std::string(runtime) + "/bus";
  struct stat st {};
  if (::stat(socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode)) return std::nullopt;
  gchar* escaped = g_dbus_address_escape_value(socket.c_str());
  std::string address = std::string("unix:path=") + escaped;
  g_free(escaped);
  return address;
}

// True when a Secret Service answers and has a default collection to put
// items in (the engine stores there; without one every store fails).
bool default_collection_answers(GDBusConnection* bus) {
  GError* error = nullptr;
  GVariant* reply = g_dbus_connection_call_sync(
      bus, "org.freedesktop.secrets", "/org/freedesktop/secrets", "org.freedesktop.Secret.Service", "ReadAlias",
      g_variant_new("(s)", "default"), G_VARIANT_TYPE("(o)"), G_DBUS_CALL_FLAGS_NONE, kCallTimeoutMs, nullptr,
      &error);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  const gchar* path = nullptr;
  g_variant_get(reply, "(&o)", &path);
  const bool has_collection = path != nullptr && std::string(path) != "/";
  g_variant_unref(reply);
  return has_collection;
}

class SecretService final : public KeyringProbe {
 public:
  bool reachable() const override {
    const auto address = session_bus_address();
    if (!address) return false;
    GError* error = nullptr;
    // A private connection per question: nothing is shared with other
    // users of the bus, and a changed environment is seen.
    GDBusConnection* bus = g_dbus_connection_new_for_address_sync(
        address->c_str(),
        static_cast<GDBusConnectionFlags>(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT |
                                          G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    if (bus == nullptr) {
      g_clear_error(&error);
      return false;
    }
    const bool answers = default_collection_answers(bus);
    g_dbus_connection_close_sync(bus, nullptr, nullptr);
    g_object_unref(bus);
    return answers;
  }
};
using SystemProbe = SecretService;

#endif

}  // namespace

const KeyringProbe& system_keyring() {
  static const SystemProbe probe;
  return probe;
}

}  // namespace vyr::platform
