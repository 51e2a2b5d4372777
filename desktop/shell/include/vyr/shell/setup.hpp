#pragma once
// The set-up hook and the handlers the host calls on its main thread.
//
// setup_app runs once, before the page loads and before any command or
// window event: it makes the engine's two "kopia" folders, loads state.json
// (giving the device its identifier), narrows the two files to 0600,
// registers the AppState, starts the receiver reconciliation, builds the
// menu-bar item and starts the scheduler. The first failing step ends it and
// nothing is undone; the host then stops with kSetupFailedPrefix + the text
// and status 101.
#include <filesystem>
#include <string>

#include "vyr/common/result.hpp"
#include "vyr/common/time.hpp"
#include "vyr/core/scheduler.hpp"
#include "vyr/platform/keyring.hpp"
#include "vyr/shell/app.hpp"

namespace vyr::shell {

inline constexpr const char* kSetupFailedPrefix = "Failed to setup app: error encountered during setup hook: ";
inline constexpr int kFatalStatus = 101;

struct SetupEnvironment {
  // The per-user data and cache homes; errors are the path lookup's text.
  Result<std::filesystem::path, std::string> data_home = err("unknown data folder");
  Result<std::filesystem::path, std::string> cache_home = err("unknown cache folder");
  std::string identifier;
  // The engine the runner starts ("kopia" beside the executable).
  std::filesystem::path engine_program;
  const time::Clock* clock = &time::system_clock();
  // Where the engine keeps the repository passphrase.
  const platform::KeyringProbe* keyring = &platform::system_keyring();
  // Notifications, launch at login, the secret store and the release flags
  // the AppState is given; the host keeps them alive for the process.
  core::DesktopServices services;
  // The scheduler's sleep between checks (empty: 30 s of the thread's own).
  core::Scheduler::Sleep scheduler_sleep;
};

// The platform's per-user data and cache folders; "unknown path" when the
// system names none.
Result<std::filesystem::path, std::string> user_data_home();
Result<std::filesystem::path, std::string> user_cache_home();

// "mac-" + UTC milliseconds + "-" + the process id.
std::string new_device_id(const time::Clock& clock);

Status setup_app(App& app, const SetupEnvironment& env);

// Menu items "show" ("Show Vyr") and "quit" ("Quit Vyr"); any other id does nothing.
void handle_menu(App& app, const std::string& id);

// A close request hides the window instead; a failure to hide is ignored.
void handle_close_request(App& app);

}  // namespace vyr::shell
