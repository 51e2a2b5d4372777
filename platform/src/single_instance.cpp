#include "vyr/platform/single_instance.hpp"

#include <fcntl.h>
#include <gio/gio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <memory>

#include "vyr/common/files.hpp"

namespace vyr::platform {
namespace {

constexpr const char* kLockFdVariable = kInstanceLockVariable;
constexpr const char* kInterface = "org.freedesktop.Application";

int held_fd = -1;  // one lock per process, kept until the process ends

bool same_file(int fd, const std::filesystem::path& path) {
  struct stat a {}, b {};
  return ::fstat(fd, &a) == 0 && ::stat(path.c_str(), &b) == 0 && a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The descriptor a predecessor named in the environment: adopted only when it
// is `lock_file` itself and its lock is still ours.
bool adopt_passed_lock(const std::filesystem::path& lock_file) {
  const char* named = std::getenv(kLockFdVariable);
  if (named == nullptr) return false;
  const std::string text = named;
  // Read once, at start-up before other threads: the engine and later images
  // must not see a stale number.
  ::unsetenv(kLockFdVariable);
  named = text.c_str();
  int fd = -1;
  const char* end = named + std::strlen(named);
  auto [at, ec] = std::from_chars(named, end, fd);
  if (ec != std::errc() || at != end || fd < 0 || !same_file(fd, lock_file)) return false;
  // flock on the open file description that already holds the lock succeeds.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) return false;
  (void)::fcntl(fd, F_SETFD, FD_CLOEXEC);
  held_fd = fd;
  return true;
}

}  // namespace

Result<InstanceLock, std::string> take_instance_lock(const std::filesystem::path& lock_file) {
  if (held_fd >= 0) return InstanceLock::taken;
  if (adopt_passed_lock(lock_file)) return InstanceLock::taken;
  const int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return err(files::system_error_text(errno) + " (" + lock_file.string() + ")");
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int why = errno;
    ::close(fd);
    if (why == EWOULDBLOCK) return InstanceLock::held_elsewhere;
    return err(files::system_error_text(why) + " (" + lock_file.string() + ")");
  }
  held_fd = fd;
  return InstanceLock::taken;
}

std::optional<std::string> pass_instance_lock_on_exec() {
  if (held_fd < 0) return std::nullopt;
  if (::fcntl(held_fd, F_SETFD, 0) != 0) return std::nullopt;
  return std::string(kLockFdVariable) + "=" + std::to_string(held_fd);
}

void keep_instance_lock_after_failed_exec() {
  if (held_fd >= 0) (void)::fcntl(held_fd, F_SETFD, FD_CLOEXEC);
}

std::string instance_object_path(const std::string& identifier) {
  std::string path = "/";
  for (char c : identifier) {
    const bool plain = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
    path += c == '.' ? '/' : plain ? c : '_';
  }
  return path;
}

bool own_instance_name(const std::string& identifier, std::function<void()> on_activate) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  static const char* kXml =
      "<node><interface name='org.freedesktop.Application'>"
      "<method name='Activate'><arg type='a{sv}' name='platform_data' direction='in'/></method>"
      "</interface></node>";
  static GDBusNodeInfo* node = g_dbus_node_info_new_for_xml(kXml, nullptr);
  static const GDBusInterfaceVTable vtable = {
      +[](GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method, GVariant*,
          GDBusMethodInvocation* invocation, gpointer data) {
        if (g_strcmp0(method, "Activate") == 0) (*static_cast<std::function<void()>*>(data))();
        g_dbus_method_invocation_return_value(invocation, nullptr);
      },
      nullptr, nullptr, {}};
  // Kept with the registration for the life of the process.
  auto* held = new std::function<void()>(std::move(on_activate));
  const guint id = g_dbus_connection_register_object(bus, instance_object_path(identifier).c_str(),
                                                     node->interfaces[0], &vtable, held, nullptr, &error);
  if (id == 0) {
    g_clear_error(&error);
    delete held;
    g_object_unref(bus);
    return false;
  }
  g_bus_own_name_on_connection(bus, identifier.c_str(), G_BUS_NAME_OWNER_FLAGS_DO_NOT_QUEUE, nullptr, nullptr,
                               nullptr, nullptr);
  return true;  // the connection stays referenced for the life of the process
}

bool activate_running_instance(const std::string& identifier, int timeout_ms) {
  GError* error = nullptr;
  GDBusConnection* bus = g_bus_get_sync(G_BUS_TYPE_SESSION, nullptr, &error);
  if (bus == nullptr) {
    g_clear_error(&error);
    return false;
  }
  GVariantBuilder none;
  g_variant_builder_init(&none, G_VARIANT_TYPE("a{sv}"));
  GVariant* reply = g_dbus_connection_call_sync(bus, identifier.c_str(), instance_object_path(identifier).c_str(),
                                                kInterface, "Activate", g_variant_new("(a{sv})", &none), nullptr,
                                                G_DBUS_CALL_FLAGS_NO_AUTO_START, timeout_ms, nullptr, &error);
  g_object_unref(bus);
  if (reply == nullptr) {
    g_clear_error(&error);
    return false;
  }
  g_variant_unref(reply);
  return true;
}

}  // namespace vyr::platform
