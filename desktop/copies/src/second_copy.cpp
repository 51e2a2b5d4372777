/*
 * Connects, synchronizes and disconnects a second copy of the primary repository, kept in a folder
 * of its own under a directory the user chose. Connecting goes from checks through creating the
 * folder and saving the settings to a first synchronization, so a refused check leaves disk and
 * configuration as they were. Connecting and synchronizing hold the operation lock; disconnecting
 * does not, and can therefore happen during either.
 */
#include "vyr/copies/second_copy.hpp"

#include <filesystem>
#include <system_error>

#include "vyr/common/files.hpp"
#include "vyr/core/copies_hooks.hpp"
#include "vyr/core/paths.hpp"
#include "vyr/core/sentences.hpp"

namespace vyr::copies {

Result<std::string, std::string> configure_secondary_repository(core::AppState& state, const std::string& destination) {
  auto permit = state.operation_lock.acquire();
  auto config = core::read_config(state);
  if (!config) return err(std::move(config.error()));
  if (config->secondary_repository_path) return err("A second-copy destination is already connected.");
  if (!config->repository_path) return err("Create the primary encrypted repository first.");

  auto chosen = core::canonical_directory(destination, "second-copy destination");
  if (!chosen) return err(std::move(chosen.error()));
  const std::filesystem::path replica = *chosen / kReplicaFolderName;
  const std::string replica_text = core::path_text(replica);
  // The path compared is the replica folder inside the chosen directory, not the directory itself,
  // because only that folder will receive the copy.
  if (core::paths_overlap(*config->repository_path, replica_text)) {
    return err("The second copy must be outside the primary repository.");
  }
  for (const auto& source : config->sources) {
    if (core::paths_overlap(source, replica_text)) {
      return err("A protected folder and the backup repository cannot contain each other.");
    }
  }
  const auto any = core::folder_has_entries(replica);
  if (!any) return err(files::os_error_text(any.error()));
  // An existing but empty folder is accepted, and create_directories below does not treat it as an
  // error.
  if (*any) return err(replica_text + " already exists and is not empty.");
  std::error_code ec;
  std::filesystem::create_directories(replica, ec);
  if (ec) return err("Vyr could not create the second-copy folder: " + files::os_error_text(ec.value()));

  // Only this command's change is applied to the current configuration, so
  // what a direct command changed since the checks (a protected folder
  // added) survives.
  auto saved = core::update_config(state, [&](core::AppConfig& fresh) -> Status {
    // Checked again on the fresh configuration, since the first check read an earlier one.
    if (fresh.secondary_repository_path) return err("A second-copy destination is already connected.");
    fresh.secondary_repository_path = replica_text;
    // A record left from an earlier destination would otherwise count for the new one.
    fresh.last_replication.reset();
    return ok_status();
  });
  if (!saved) return err(std::move(saved.error()));
  // The destination is already saved here, so a failed first synchronization leaves it connected;
  // the next attempt goes through sync_secondary_repository.
  if (auto synced = core::sync_secondary_internal(state, permit); !synced) return err(std::move(synced.error()));
  return replica_text;
}

Result<core::ReplicationRecord, std::string> sync_secondary_repository(core::AppState& state) {
  auto permit = state.operation_lock.acquire();
  if (auto synced = core::sync_secondary_internal(state, permit); !synced) return err(std::move(synced.error()));
  auto config = core::read_config(state);
  if (!config) return err(std::move(config.error()));
  // A record only counts while its second copy is still connected.
  if (!config->secondary_repository_path || !config->last_replication) {
    return err("Add a second-copy destination first.");
  }
  return std::move(*config->last_replication);
}

// Clears the settings only; the files already copied stay where they are.
Status disconnect_secondary_repository(core::AppState& state) {
  auto saved = core::update_config(state, [](core::AppConfig& fresh) {
    fresh.secondary_repository_path.reset();
    fresh.last_replication.reset();
    return ok_status();
  });
  if (!saved) return err(std::move(saved.error()));
  return ok_status();
}

}  // namespace vyr::copies
