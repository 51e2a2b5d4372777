#include "vyr/shell/product.hpp"

#include "vyr/platform/keyring_secret_store.hpp"
#include "vyr/platform/launch_at_login.hpp"
#include "vyr/platform/notifier.hpp"
#include "vyr/shell/command_table.hpp"
#include "vyr/shell/release_flags.hpp"
#include "vyr/shell/remote_host.hpp"
#include "vyr/shell/restart.hpp"
#include "vyr/shell/setup.hpp"
#include "vyr/shell/startup.hpp"
#include "vyr/shell/updater.hpp"

namespace vyr::shell {
namespace {

// A build without the update channel.
class NoUpdater final : public Updater {
 public:
  Result<json::Json, std::string> check(std::uint64_t) override { return err(kLocalNotAvailable); }
  Status download_and_install(std::uint64_t) override { return err(kLocalNotAvailable); }
};

// The system keyring, shared by the set-up's services and the remote side
// for the life of the process.
std::shared_ptr<platform::KeyringSecretStore> product_secret_store() {
  static const auto store = std::make_shared<platform::KeyringSecretStore>();
  return store;
}

}  // namespace

Adapters product_adapters(const GeneratedConfig& config, int argc, char** argv) {
  Adapters adapters;
  adapters.exe_path = resolved_exe_path();
  const auto executable = adapters.exe_path->executable_path();
  if (auto settings = executable ? build_updater_settings(config.updater_endpoints.front(), config.updater_public_key,
                                                          config.version, *executable)
                                 : std::nullopt) {
    adapters.updater = std::make_shared<NetworkUpdater>(std::move(*settings));
    // Only a release build enables the updater, and it is signed and
    // notarised: the page's update check runs on all three.
    release_flags().set({true, true, true});
  } else {
    adapters.updater = std::make_shared<NoUpdater>();
  }
  adapters.restarter = exec_restarter(argc, argv);
  adapters.process_exit = immediate_exit();
  adapters.remote = package_remote_host(adapters.exe_path, product_secret_store());
  adapters.handoff = std::make_shared<RemoteTargetHandoff>(adapters.remote);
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
  const auto executable = adapters.exe_path->executable_path();
  static platform::XdgAutostart autostart(
      config.identifier, executable.value_or(std::filesystem::path()), std::nullopt,
      config.default_window_icon ? packaged_file(executable, *config.default_window_icon) : std::nullopt);
  env.services.notifier = &notifier;
  env.services.launch_at_login = &autostart;
  env.services.secret_store = product_secret_store().get();
  return env;
}

}  // namespace vyr::shell
