#pragma once
// The shell's side of remote targets: the package's resource folder, the
// remote host the remote commands take (the shell's blocking pool added),
// and the receiver hand-over of the restart after an update.
#include <filesystem>
#include <memory>
#include <string>

#include "vyr/platform/secret_store.hpp"
#include "vyr/remote/remote_host.hpp"
#include "vyr/remote/resource_folder.hpp"
#include "vyr/shell/adapters.hpp"

namespace vyr::shell {

class App;

// Contents/Resources of the package whose MacOS folder holds the running
// executable.
class PackageResourceFolder final : public remote::ResourceFolder {
 public:
  explicit PackageResourceFolder(std::shared_ptr<ExePathProvider> exe_path) : exe_path_(std::move(exe_path)) {}
  Result<std::filesystem::path, std::string> resource_folder() const override;

 private:
  std::shared_ptr<ExePathProvider> exe_path_;
};

// The remote host of a package: the build's relay settings, the receiver
// and its service definition beside the running executable (on macOS the
// receiver's fixed installed path and the property list in
// /Library/LaunchAgents), the service manager of this build, `secrets`.
std::shared_ptr<const remote::RemoteHost> package_remote_host(std::shared_ptr<ExePathProvider> exe_path,
                                                              std::shared_ptr<platform::SecretStore> secrets);

// The host's remote host with the app's blocking pool for detached work;
// none when the host has no remote side.
std::optional<remote::RemoteHost> remote_host_of(App& app);

// The restart's hand-over through the remote side's own calls.
class RemoteTargetHandoff final : public TargetHandoff {
 public:
  explicit RemoteTargetHandoff(std::shared_ptr<const remote::RemoteHost> host) : host_(std::move(host)) {}
  bool available() const override { return true; }
  Result<ReceiverPaths, std::string> remote_target_paths() override;
  Result<std::string, std::string> installed_target_version() override;
  Status activate_remote_target_launch_agent(const std::string& version,
                                             const std::filesystem::path& readiness_json) override;
  Status save_target_handoff_warning(const std::filesystem::path& warning_json, const std::string& version,
                                     const std::string& message) override;

 private:
  std::shared_ptr<const remote::RemoteHost> host_;
};

}  // namespace vyr::shell
