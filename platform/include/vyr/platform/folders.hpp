#pragma once
// The user's folders and login name, looked up the same way by every part
// of Vyr. Nothing here creates a folder; an empty optional means the system
// does not say.
#include <filesystem>
#include <optional>
#include <string>

namespace vyr::platform {

// $HOME when it is set and not empty, else the password database's entry
// for the real user id (services and sudo can leave HOME unset).
std::optional<std::filesystem::path> home_directory();

// The login name of the real user id, from the password database (what
// the secret store's items of this user are filed under).
std::optional<std::string> login_name();

// Per-user application data, cache and configuration folders: on Linux
// $XDG_DATA_HOME, $XDG_CACHE_HOME and $XDG_CONFIG_HOME when absolute (a
// relative value is ignored, as the XDG rules say), else ~/.local/share,
// ~/.cache and ~/.config; on macOS ~/Library/Application Support,
// ~/Library/Caches and ~/Library/Application Support.
std::optional<std::filesystem::path> user_data_directory();
std::optional<std::filesystem::path> user_cache_directory();
std::optional<std::filesystem::path> user_config_directory();

}  // namespace vyr::platform
