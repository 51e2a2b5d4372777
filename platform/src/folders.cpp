#include "vyr/platform/folders.hpp"

#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <string>
#include <vector>

namespace vyr::platform {
namespace {

std::optional<std::filesystem::path> non_empty_env(const char* name) {
  const char* value = std::getenv(name);
  if (value == nullptr || *value == '\0') return std::nullopt;
  return std::filesystem::path(value);
}

// One field of the password database's entry for the real user id; none
// when there is no entry or the field is empty.
std::optional<std::string> password_database_field(char* passwd::*field) {
  long hint = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buffer(hint > 0 ? static_cast<std::size_t>(hint) : 4096);
  for (;;) {
    passwd entry{};
    passwd* found = nullptr;
    const int rc = ::getpwuid_r(::getuid(), &entry, buffer.data(), buffer.size(), &found);
    if (rc == ERANGE && buffer.size() < (1u << 20)) {
      buffer.resize(buffer.size() * 2);
      continue;
    }
    if (rc != 0 || found == nullptr || found->*field == nullptr || *(found->*field) == '\0') {
      return std::nullopt;
    }
    return std::string(found->*field);
  }
}

std::optional<std::filesystem::path> password_database_home() {
  auto dir = password_database_field(&passwd::pw_dir);
  if (!dir) return std::nullopt;
  return std::filesystem::path(*dir);
}

#if !defined(__APPLE__)
// An XDG base folder: the variable when it holds an absolute path, else the
// fallback under the home folder.
std::optional<std::filesystem::path> xdg_directory(const char* variable, const char* under_home) {
  if (auto value = non_empty_env(variable); value && value->is_absolute()) return value;
  auto home = home_directory();
  if (!home) return std::nullopt;
  return *home / under_home;
}
#else
std::optional<std::filesystem::path> under_home(const char* relative) {
  auto home = home_directory();
  if (!home) return std::nullopt;
  return *home / relative;
}
#endif

}  // namespace

std::optional<std::string> login_name() { return password_database_field(&passwd::pw_name); }

std::optional<std::filesystem::path> home_directory() {
  if (auto home = non_empty_env("HOME")) return home;
  return password_database_home();
}

#if defined(__APPLE__)
std::optional<std::filesystem::path> user_data_directory() {
  return under_home("Library/Application Support");
}
std::optional<std::filesystem::path> user_cache_directory() { return under_home("Library/Caches"); }
std::optional<std::filesystem::path> user_config_directory() {
  return under_home("Library/Application Support");
}
#else
std::optional<std::filesystem::path> user_data_directory() {
  return xdg_directory("XDG_DATA_HOME", ".local/share");
}
std::optional<std::filesystem::path> user_cache_directory() {
  return xdg_directory("XDG_CACHE_HOME", ".cache");
}
std::optional<std::filesystem::path> user_config_directory() {
  return xdg_directory("XDG_CONFIG_HOME", ".config");
}
#endif

}  // namespace vyr::platform
