/*
 * Connects the remote module to this desktop. package_remote_host builds one shared RemoteHost
 * whose resource folder and service definition follow from the executable's location, and
 * RemoteTargetHandoff forwards its calls to the remote functions with the host it holds. The
 * shared host is not tied to an App; remote_host_of makes a copy that is.
 */
#include "vyr/shell/remote_host.hpp"

#include "vyr/platform/service_manager.hpp"
#include "vyr/remote/handoff_warning.hpp"
#include "vyr/remote/launch_agent.hpp"
#include "vyr/remote/paths.hpp"
#include "vyr/shell/app.hpp"
#include "vyr/state/state_directory.hpp"

#ifndef VYR_SERVICE_MANAGER_PROGRAM
#error "VYR_SERVICE_MANAGER_PROGRAM must be set by the build"
#endif

namespace vyr::shell {
namespace {

// The executable's folder (the package's MacOS folder).
std::optional<std::filesystem::path> program_folder(const std::shared_ptr<ExePathProvider>& exe_path) {
  // A null provider is treated like an executable that cannot be found.
  auto executable = exe_path ? exe_path->executable_path() : std::nullopt;
  if (!executable || !executable->has_parent_path()) return std::nullopt;
  return executable->parent_path();
}

}  // namespace

// For an executable in /Applications/Vyr.app/Contents/MacOS this gives
// /Applications/Vyr.app/Contents/Resources. The comparison with the folder itself catches the
// root, whose parent_path() is the root again.
Result<std::filesystem::path, std::string> PackageResourceFolder::resource_folder() const {
  auto folder = program_folder(exe_path_);
  if (!folder || !folder->has_parent_path() || folder->parent_path() == *folder) {
    return err("the application's resource folder is unknown");
  }
  return folder->parent_path() / "Resources";
}

std::shared_ptr<const remote::RemoteHost> package_remote_host(std::shared_ptr<ExePathProvider> exe_path,
                                                              std::shared_ptr<platform::SecretStore> secrets) {
  auto host = std::make_shared<remote::RemoteHost>(remote::built_in_remote_host());
  // Has to be read before the next statement moves exe_path away.
  const std::filesystem::path folder = program_folder(exe_path).value_or(std::filesystem::path());
  host->resources = std::make_shared<PackageResourceFolder>(std::move(exe_path));
  host->secret_store = std::move(secrets);
#ifdef __APPLE__
  // A fixed place on macOS, whatever folder this executable runs from; elsewhere the receiver is
  // expected beside the executable.
  host->installed_receiver = "/Applications/Vyr.app/Contents/MacOS/vyr-target";
#else
  host->installed_receiver = folder / "vyr-target";
#endif
  host->service_manager = std::make_shared<platform::CommandServiceManager>(platform::receiver_service_definition(
      state::config::receiver_identifier(), VYR_SERVICE_MANAGER_PROGRAM, folder));
  return host;
}

// Copies the shared host so that setting run_blocking leaves the original untouched. The callback
// keeps a reference to App, so the copy must not be used after App ends. Without a remote adapter
// there is no host to copy.
std::optional<remote::RemoteHost> remote_host_of(App& app) {
  const auto& shared = app.adapters().remote;
  if (!shared) return std::nullopt;
  remote::RemoteHost host = *shared;
  host.run_blocking = [&app](std::function<void()> task) { app.blocking().submit(std::move(task)); };
  return host;
}

// Narrows the remote module's paths to the two the shell needs. Like the methods below, it
// dereferences host_ without a check, so the object must be built with a host.
Result<ReceiverPaths, std::string> RemoteTargetHandoff::remote_target_paths() {
  auto paths = remote::remote_target_paths(*host_);
  if (!paths) return err(std::move(paths).error());
  return ReceiverPaths{paths->config_path, paths->trust_pin_path};
}

Result<std::string, std::string> RemoteTargetHandoff::installed_target_version() {
  return remote::installed_target_version(*host_);
}

Status RemoteTargetHandoff::activate_remote_target_launch_agent(const std::string& version,
                                                                const std::filesystem::path& readiness_json) {
  return remote::activate_remote_target_launch_agent(*host_, version, readiness_json);
}

Status RemoteTargetHandoff::save_target_handoff_warning(const std::filesystem::path& warning_json,
                                                        const std::string& version, const std::string& message) {
  return remote::save_target_handoff_warning(warning_json, version, message, host_->now_clock());
}

}  // namespace vyr::shell
