/*
 * Takes an App from empty to working and handles its menu and close events. setup_app creates the
 * folders, loads the state file, registers the AppState, builds the tray and starts the scheduler,
 * returning the first error it meets. The order matters: the folders must exist before the state
 * is saved, and start_scheduler does nothing unless a state is registered.
 */
#include "vyr/shell/setup.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "vyr/common/files.hpp"
#include "vyr/platform/folders.hpp"
#include "vyr/core/state_file.hpp"
#include "vyr/shell/command_table.hpp"
#include "vyr/shell/scheduler_hook.hpp"

namespace vyr::shell {
namespace {

// Keeps a missing folder as an error value inside SetupEnvironment, so it surfaces when setup_app
// looks at it.
Result<std::filesystem::path, std::string> known(std::optional<std::filesystem::path> folder) {
  if (!folder) return err("unknown path");
  return std::move(*folder);
}

// A folder that already exists is no error, so later starts pass through here as well.
Status make_folder(const std::filesystem::path& folder) {
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  if (ec) return err(ec.message() + " (" + folder.string() + ")");
  return ok_status();
}

// A file that stat cannot reach is skipped, since a file may not have been created yet. Otherwise
// only the owner keeps read and write access.
Status narrow_to_owner(const std::filesystem::path& file) {
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) return ok_status();
  if (::chmod(file.c_str(), 0600) != 0) return err(files::system_error_text(errno) + " (" + file.string() + ")");
  return ok_status();
}

}  // namespace

Result<std::filesystem::path, std::string> user_data_home() { return known(platform::user_data_directory()); }
Result<std::filesystem::path, std::string> user_cache_home() { return known(platform::user_cache_directory()); }

// Joins the clock's milliseconds and the process id: 1700000000000 and 4321 give
// "mac-1700000000000-4321".
std::string new_device_id(const time::Clock& clock) {
  return "mac-" + std::to_string(time::unix_millis(clock.now())) + "-" +
         std::to_string(static_cast<unsigned long>(::getpid()));
}

Status setup_app(App& app, const SetupEnvironment& env) {
  if (!env.data_home) return err(env.data_home.error());
  const auto data_folder = *env.data_home / env.identifier;
  const auto engine_config_folder = data_folder / "kopia";
  if (!env.cache_home) return err(env.cache_home.error());
  const auto cache_folder = *env.cache_home / env.identifier;
  const auto engine_cache_dir = cache_folder / "kopia";
  if (auto s = make_folder(engine_config_folder); !s) return s;
  if (auto s = make_folder(engine_cache_dir); !s) return s;

  const auto paths = core::AppPaths::under(data_folder, cache_folder);
  auto config = core::load_config(paths.state_file_path);
  if (!config) return err(std::move(config.error()));
  // Runs only while no id is stored. Saving at once lets the next start find the same id, and a
  // failed save ends set-up before any state is registered.
  if (config->business.device_id.empty()) {
    config->business.device_id = new_device_id(*env.clock);
    if (auto saved = core::save_config_path(paths.state_file_path, *config); !saved) return saved;
  }
  // Follows the save above, which may be what created the state file.
  if (auto s = narrow_to_owner(paths.state_file_path); !s) return s;
  if (auto s = narrow_to_owner(paths.engine_config_path); !s) return s;

  // The loaded config is moved into the AppState, so `config` must not be read after this.
  app.register_state(std::make_shared<core::AppState>(paths, std::move(*config), env.engine_program, *env.clock,
                                                         *env.keyring, env.services));
  schedule_remote_target_reconciliation(app);

  TrayItem tray;
  // The icon is optional: if the executable or the file is not found, the tray is built without
  // one.
  if (const auto& icon = app.config().default_window_icon) {
    const auto& exe = app.adapters().exe_path;
    if (auto file = packaged_file(exe ? exe->executable_path() : std::nullopt, *icon)) tray.icon = file->string();
  }
  tray.tooltip = "Vyr recovery assurance";
  // The ids "show" and "quit" are the ones handle_menu compares against, so change them together.
  tray.menu = {MenuItem{"show", "Show Vyr", true}, MenuItem{"quit", "Quit Vyr", true}};
  if (auto built = app.adapters().tray->build(tray); !built) return built;

  // Takes the state registered above, so it cannot move ahead of register_state.
  start_scheduler(app, env.scheduler_sleep);
  return ok_status();
}

// An unknown id is ignored, and "show" does nothing when there is no window.
void handle_menu(App& app, const std::string& id) {
  if (id == "show") {
    if (auto& window = app.adapters().window) {
      (void)window->show();
      (void)window->focus();
    }
  } else if (id == "quit") {
    app.quit(0);
  }
}

// Closing only hides the window; the app keeps running until it is told to quit.
void handle_close_request(App& app) {
  if (auto& window = app.adapters().window) (void)window->hide();
}

}  // namespace vyr::shell
