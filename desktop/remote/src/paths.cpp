/*
 * Works out where the target's configuration and its trust pin lie. The configuration sits in the
 * state directory and the pin in the host's resource folder.
 */
#include "vyr/remote/paths.hpp"

#include <sys/stat.h>

#include "vyr/state/state_directory.hpp"

namespace vyr::remote {

// Empty unless the build defines the macro, and an empty path turns the fallback in
// remote_target_paths off.
std::filesystem::path development_trust_folder() {
#ifdef VYR_TRUST_DEVELOPMENT_FOLDER
  return VYR_TRUST_DEVELOPMENT_FOLDER;
#else
  return {};
#endif
}

Result<RemoteTargetPaths, std::string> remote_target_paths(const RemoteHost& host) {
  auto state = state::config::default_state_directory();
  if (!state) return err(state.error().message());
  if (!host.resources) return err("VYR could not locate its trust resource: the resource folder is unknown");
  auto folder = host.resources->resource_folder();
  if (!folder) return err("VYR could not locate its trust resource: " + folder.error());

  RemoteTargetPaths paths;
  paths.config_path = *state / "config.json";
  paths.trust_pin_path = *folder / kTrustPinRelativePath;
  struct stat st {};
  const bool present = ::stat(paths.trust_pin_path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  if (!present) {
    // The fallback path is used without checking that a file exists there, so callers must still
    // handle a pin that cannot be read.
    if (const auto fallback = development_trust_folder(); !fallback.empty()) {
      paths.trust_pin_path = fallback / kTrustPinRelativePath;
    }
  }
  return paths;
}

}  // namespace vyr::remote
