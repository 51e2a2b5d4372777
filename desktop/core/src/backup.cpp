#include "vyr/core/backup.hpp"

#include "vyr/core/copies_hooks.hpp"
#include "vyr/core/engine.hpp"
#include "vyr/core/jobs.hpp"
#include "vyr/core/paths.hpp"
#include "vyr/core/policy.hpp"
#include "vyr/core/sentences.hpp"

namespace vyr::core {
namespace {

using Snapshots = Result<std::vector<SnapshotRecord>, std::string>;

// A copy is synchronised only when configured at this moment; an unreadable
// configuration skips it.
bool configured(AppState& state, bool (*present)(const AppConfig&)) {
  auto config = read_config(state);
  return config && present(*config);
}

Status sync_step(AppState& state, JobRecord& job, const char* stage, Status (*sync)(AppState&)) {
  if (auto staged = update_active_job(state, job, stage); !staged) return staged;
  return sync(state);
}

}  // namespace

Snapshots run_backup_internal(AppState& state) {
  auto config = read_config(state);
  if (!config) return err(std::move(config.error()));
  if (!config->repository_path) return err("Choose and create a backup destination first.");
  if (!canonical_directory(*config->repository_path, "backup destination")) {
    return err("The backup drive is not connected. Reconnect it and try again.");
  }
  if (config->sources.empty()) return err("Choose at least one protected folder first.");

  for (const auto& folder : config->sources) {
    if (state.cancelled()) return err(std::string(sentences::kJobCancelled));
    if (auto present = canonical_directory(folder, "protected folder"); !present) {
      return err(std::move(present.error()));
    }
    if (auto applied = apply_policy_internal(state, folder, config->exclusions, config->retention); !applied) {
      return err(std::move(applied.error()));
    }
    auto snapshot =
        run_kopia(state, {"snapshot", "create", folder, "--json", "--description=Vyr protected snapshot"});
    if (!snapshot) return err(std::move(snapshot.error()));
  }
  return list_snapshots_internal(state);
}

Snapshots run_backup(AppState& state) {
  auto permit = state.operation_lock.acquire();
  auto job = begin_job(state, "manual");
  if (!job) return err(std::move(job.error()));
  if (auto staged = update_active_job(state, *job, "Creating encrypted snapshots"); !staged) {
    return err(std::move(staged.error()));
  }

  Snapshots outcome = run_backup_internal(state);
  Status failure;
  if (!outcome) {
    failure = err(outcome.error());
  } else if (configured(state, [](const AppConfig& c) { return c.secondary_repository_path.has_value(); })) {
    failure = sync_step(state, *job, "Synchronizing the second copy", sync_secondary_internal);
  }
  if (outcome && failure &&
      configured(state, [](const AppConfig& c) { return c.cloud_replica.has_value(); })) {
    failure = sync_step(state, *job, "Synchronizing the offsite copy", sync_cloud_internal);
  }

  if (auto finished = finish_job(state, *job, failure); !finished) return err(std::move(finished.error()));
  if (!failure) return err(std::move(failure.error()));
  return outcome;
}

}  // namespace vyr::core
