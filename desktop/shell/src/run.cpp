/*
 * Runs the desktop without a display. run blocks the quit signals, builds the config, the adapters
 * and the App, sets the App up and then stays in the main-thread queue until that returns. One
 * NoDisplay object serves as dialog, window and tray. product_environment depends on the adapters
 * for the executable's path, so they have to exist first.
 */
#include "vyr/shell/run.hpp"

#include "vyr/platform/keyring_secret_store.hpp"
#include "vyr/platform/launch_at_login.hpp"
#include "vyr/platform/notifier.hpp"
#include "vyr/shell/command_table.hpp"
#include "vyr/shell/release_flags.hpp"
#include "vyr/shell/restart.hpp"
#include "vyr/shell/setup.hpp"
#include "vyr/shell/startup.hpp"
#include "vyr/shell/updater.hpp"

namespace vyr::shell {
namespace {

// The headless desktop: no dialog and nothing to show.
class NoDisplay final : public FolderDialog, public Updater, public Window, public Tray {
 public:
  // Reads as a cancelled dialog, which choose_folder in the plugin code answers with null.
  std::optional<std::string> choose_folder(const std::string&) override { return std::nullopt; }
  Result<json::Json, std::string> check(std::uint64_t) override { return err(kLocalNotAvailable); }
  Status download_and_install(std::uint64_t) override { return err(kLocalNotAvailable); }
  bool show() override { return false; }
  bool focus() override { return false; }
  bool hide() override { return false; }
  // Reports success because setup_app passes a tray error on, which would make run fail the start.
  Status build(const TrayItem&) override { return ok_status(); }
};

}  // namespace

Adapters product_adapters(const GeneratedConfig& config, int argc, char** argv) {
  Adapters adapters;
  adapters.exe_path = resolved_exe_path();
  const auto executable = adapters.exe_path->executable_path();
  // An unknown executable skips build_updater_settings altogether, and both ways of having no
  // settings end in the branch whose updater refuses each call. The endpoint list must not be
  // empty, as front() is unchecked.
  if (auto settings = executable ? build_updater_settings(config.updater_endpoints.front(), config.updater_public_key,
                                                          config.version, *executable)
                                 : std::nullopt) {
    adapters.updater = std::make_shared<NetworkUpdater>(std::move(*settings));
    // Only a release build enables the updater, and it is signed and
    // notarised: the page's update check runs on all three.
    release_flags().set({true, true, true});
  } else {
    adapters.updater = std::make_shared<NoDisplay>();
  }
  adapters.restarter = exec_restarter(argc, argv);
  adapters.process_exit = immediate_exit();
  adapters.handoff = std::make_shared<PendingTargetHandoff>(adapters.exe_path);
  return adapters;
}

SetupEnvironment product_environment(const GeneratedConfig& config, const Adapters& adapters) {
  SetupEnvironment env;
  env.data_home = user_data_home();
  env.cache_home = user_cache_home();
  env.identifier = config.identifier;
  env.engine_program = core::companion_engine_path();
  // Kept for the life of the process, like the AppState that uses them.
  static platform::DesktopNotifier notifier("Vyr");
  // A function-local static keeps the identifier and path of the first call; a later call with
  // another config does not change them. An unknown executable is passed as an empty path.
  static platform::XdgAutostart autostart(config.identifier,
                                          adapters.exe_path->executable_path().value_or(std::filesystem::path()));
  static platform::KeyringSecretStore secret_store;
  // The services take plain addresses, so these objects must live at least as long as whatever
  // uses them.
  env.services.notifier = &notifier;
  env.services.launch_at_login = &autostart;
  env.services.secret_store = &secret_store;
  return env;
}

int run(int argc, char** argv) {
  // Comes before anything that may start a thread, because new threads inherit the signal mask of
  // their creator.
  block_quit_signals();
  const GeneratedConfig config = build_config_on_big_stack();

  auto display = std::make_shared<NoDisplay>();
  // Declared before `app`, which is given a reference to it, so it is destroyed after `app`.
  QueueMainThread main_thread;
  Adapters adapters = product_adapters(config, argc, argv);
  adapters.dialog = display;
  adapters.window = display;
  adapters.tray = display;
  // Moves the adapters in; from here on they are reached through app.adapters().
  App app(config, std::move(adapters), main_thread);

  const SetupEnvironment env = product_environment(config, app.adapters());
  if (auto s = setup_app(app, env); !s) fail_start(kSetupFailedPrefix + s.error());
  // Waits until set-up has succeeded, so that a quit request meets a complete App.
  watch_quit_signals(app);
  main_thread.run();
  return 0;
}

}  // namespace vyr::shell
