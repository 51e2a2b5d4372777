#pragma once
// What more than one export reads or writes: fixed texts, counts and the
// recovery points.
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/common/result.hpp"
#include "vyr/core/app_state.hpp"
#include "vyr/core/config.hpp"
#include "vyr/core/paths.hpp"
#include "vyr/core/snapshots.hpp"
#include "vyr/platform/secret_store.hpp"

namespace vyr::copies::detail {

// Fixed texts of the build, not read from the running program or the
// engine: they name the release whose recovery procedure the kit describes.
inline constexpr const char* kApplicationVersion = "0.4.12";
inline constexpr const char* kRequiredEngine = "Kopia 0.23.1";

// One for the primary repository, one for the second copy, each counted
// when configured (a second copy without a primary counts 1).
inline unsigned local_repository_count(const core::AppConfig& config) {
  return (config.repository_path ? 1u : 0u) + (config.secondary_repository_path ? 1u : 0u);
}

// "macOS Keychain is not a portable recovery method." in the platform's
// name for the store that keeps the passphrase.
inline std::string store_not_portable_sentence() {
  return platform::secret_store_name_first() + " is not a portable recovery method.";
}

// What every export starts from, in this order: the canonical destination
// (its sentence names the folder's `role`) and a copy of the configuration.
struct ExportInputs {
  std::filesystem::path folder;
  core::AppConfig config;
};
inline Result<ExportInputs, std::string> export_inputs(core::AppState& state, const std::string& destination,
                                                       std::string_view role) {
  auto folder = core::canonical_directory(destination, role);
  if (!folder) return err(std::move(folder.error()));
  auto config = core::read_config(state);
  if (!config) return err(std::move(config.error()));
  return ExportInputs{std::move(*folder), std::move(*config)};
}

// The engine's list when a primary repository is configured (its sentence
// when that fails); otherwise none, without running the engine.
inline Result<std::vector<core::SnapshotRecord>, std::string> recovery_points(core::AppState& state,
                                                                             const core::OperationPermit& permit,
                                                                             const core::AppConfig& config) {
  if (!config.repository_path) return std::vector<core::SnapshotRecord>{};
  return core::list_snapshots_internal(state, permit);
}

}  // namespace vyr::copies::detail
