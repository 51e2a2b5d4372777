#include "vyr/core/backup.hpp"

#include <algorithm>

#include "vyr/common/time.hpp"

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

Status sync_step(AppState& state, const OperationPermit& permit, JobRecord& job, const char* stage,
                 Status (*sync)(AppState&, const OperationPermit&)) {
  if (auto staged = update_active_job(state, job, stage); !staged) return staged;
  return sync(state, permit);
}

// An engine run can exit 0 without saving anything; each folder must show a
// recovery point that ended once this job was under way.
Status each_folder_has_new_point(const std::vector<std::string>& folders, const std::vector<SnapshotRecord>& list,
                                 time::Instant job_began) {
  for (const auto& folder : folders) {
    const bool fresh = std::any_of(list.begin(), list.end(), [&](const SnapshotRecord& r) {
      if (r.source_path != folder) return false;
      auto ended = time::parse_rfc3339(r.end_time);
      return ended && *ended >= job_began;
    });
    if (!fresh) return err("The backup engine finished without a new recovery point for " + folder + ".");
  }
  return ok_status();
}

}  // namespace

Snapshots run_backup_internal(AppState& state, const OperationPermit& permit, const JobRecord& job) {
  // begin_job wrote the time; a record it did not make holds no lower bound.
  const auto began = time::parse_rfc3339(job.started_at);
  auto config = read_config(state);
  if (!config) return err(std::move(config.error()));
  if (!config->repository_path) return err("Choose and create a backup destination first.");
  if (!canonical_directory(*config->repository_path, "backup destination")) {
    return err("The backup drive is not connected. Reconnect it and try again.");
  }
  if (config->sources.empty()) return err("Choose at least one protected folder first.");

  for (const auto& folder : config->sources) {
    if (state.cancelled()) return err(std::string(sentences::kJobCancelled));
    auto present = canonical_directory(folder, "protected folder");
    if (!present) return err(std::move(present.error()));
    // A folder stored before such folders were refused would never finish.
    if (auto stored = refuse_kernel_filesystem(*present); !stored) return err(std::move(stored.error()));
    if (auto applied = apply_policy_internal(state, permit, folder, config->exclusions, config->retention);
        !applied) {
      return err(std::move(applied.error()));
    }
    auto snapshot =
        run_kopia(state, {"snapshot", "create", folder, "--json", "--description=Vyr protected snapshot"});
    if (!snapshot) return err(std::move(snapshot.error()));
  }
  auto list = list_snapshots_internal(state, permit);
  if (!list) return list;
  if (auto fresh = each_folder_has_new_point(config->sources, *list,
                                             began ? *began : time::Instant(time::TimePoint::min()));
      !fresh) {
    return err(std::move(fresh.error()));
  }
  return list;
}

Status sync_configured_copies(AppState& state, const OperationPermit& permit, JobRecord& job) {
  if (configured(state, [](const AppConfig& c) { return c.secondary_repository_path.has_value(); })) {
    if (auto s = sync_step(state, permit, job, "Synchronizing the second copy", sync_secondary_internal); !s) return s;
  }
  if (configured(state, [](const AppConfig& c) { return c.cloud_replica.has_value(); })) {
    return sync_step(state, permit, job, "Synchronizing the offsite copy", sync_cloud_internal);
  }
  return ok_status();
}

Snapshots run_backup(AppState& state) {
  auto permit = state.operation_lock.acquire();
  auto job = begin_job(state, "manual");
  if (!job) return err(std::move(job.error()));
  if (auto staged = update_active_job(state, *job, "Creating encrypted snapshots"); !staged) {
    return err(std::move(staged.error()));
  }

  Snapshots outcome = run_backup_internal(state, permit, *job);
  const Status failure = outcome ? sync_configured_copies(state, permit, *job) : Status(err(outcome.error()));

  if (auto finished = finish_job(state, *job, failure); !finished) return err(std::move(finished.error()));
  if (!failure) return err(std::move(failure.error()));
  return outcome;
}

}  // namespace vyr::core
