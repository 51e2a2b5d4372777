/*
 * Builds one snapshot of the application's state for display and turns it into JSON. get_dashboard
 * works from a single copy of the configuration, adds what it can observe now (engine, folders,
 * snapshots, active job) and derives scores and labels from both. The snapshot list has to be
 * filled before coverage and the score are worked out, because both read it. A failed
 * configuration read, snapshot listing or job lock ends the whole call with that error.
 */
#include "vyr/core/dashboard.hpp"

#include <sys/stat.h>

#include "vyr/core/profiles.hpp"

namespace vyr::core {
namespace {

// A path that cannot be examined counts as not a folder.
bool is_directory(const std::optional<std::string>& path) {
  if (!path) return false;
  struct stat st {};
  return ::stat(path->c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A replica that is connected but has not replicated yet, or whose last run failed, does not count
// as an offsite copy. The text compared must stay the one replication_record writes on success.
bool offsite_completed(const AppConfig& config) {
  return config.cloud_replica && config.cloud_replica->last_replication &&
         config.cloud_replica->last_replication->status == "completed";
}

}  // namespace

json::Json to_json(const Dashboard& v) {
  // The generic lambda lets overload resolution pick the right to_json for the record type at
  // hand; the bare overloaded name could not be passed as an argument.
  const auto tree = [](const auto& record) { return to_json(record); };
  json::Json j = json::Json::object();
  j["profileKind"] = v.profile_kind;
  j["archivedProfileCount"] = v.archived_profile_count;
  j["engine"] = to_json(v.engine);
  j["repositoryPath"] = json::nullable(v.repository_path);
  j["repositoryAvailable"] = v.repository_available;
  j["sources"] = v.sources;
  j["sourceSuggestions"] = json::array_of(v.source_suggestions, tree);
  j["exclusions"] = v.exclusions;
  j["retention"] = to_json(v.retention);
  j["secondaryRepositoryPath"] = json::nullable(v.secondary_repository_path);
  j["destinationHealth"] = json::array_of(v.destination_health, tree);
  j["lastReplication"] = json::nullable(v.last_replication, tree);
  j["recoveryReadiness"] = to_json(v.recovery_readiness);
  j["cloudReplica"] = json::nullable(v.cloud_replica, tree);
  j["business"] = to_json(v.business);
  j["security"] = to_json(v.security);
  j["snapshots"] = to_json(v.snapshots);
  j["lastVerification"] = json::nullable(v.last_verification, tree);
  j["readinessScore"] = v.readiness_score;
  j["readinessLabel"] = v.readiness_label;
  j["schedule"] = to_json(v.schedule);
  j["activeJob"] = json::nullable(v.active_job, tree);
  j["activity"] = json::array_of(v.activity, tree);
  return j;
}

// The weights add up to 100. In setup order the sum runs 25, 45, 75, 100, and readiness_label's
// thresholds sit on exactly these values, so change both together.
std::uint32_t readiness_score(bool repository_available, bool has_sources, bool has_snapshots, bool covered) {
  return (repository_available ? 25u : 0u) + (has_sources ? 20u : 0u) + (has_snapshots ? 30u : 0u) +
         (covered ? 25u : 0u);
}

// A missing drive overrides the score. Otherwise a repository with folders but no snapshots has 25
// + 20 = 45 and reads "First backup needed".
std::string readiness_label(bool repository_missing, std::uint32_t score) {
  if (repository_missing) return "Drive missing";
  if (score >= 100) return "Recovery verified";
  if (score >= 75) return "Verification needed";
  if (score >= 45) return "First backup needed";
  if (score >= 25) return "Folders needed";
  return "Set up protection";
}

Result<Dashboard, std::string> get_dashboard(AppState& state) {
  // Held until return; list_snapshots_internal takes the permit as an argument, so it must be
  // acquired first.
  auto permit = state.operation_lock.acquire();
  auto copy = read_config(state);
  if (!copy) return err(std::move(copy.error()));
  const AppConfig& config = *copy;

  Dashboard d;
  d.engine = engine_status(state);
  d.repository_available = is_directory(config.repository_path);
  // When the listing is skipped the snapshots stay empty, which also makes coverage false below.
  if (d.repository_available && d.engine.available) {
    auto list = list_snapshots_internal(state, permit);
    if (!list) return err(std::move(list.error()));
    d.snapshots = std::move(*list);
  }
  const bool covered = verification_covers_sources(config, d.snapshots);
  d.readiness_score = readiness_score(d.repository_available, !config.sources.empty(), !d.snapshots.empty(), covered);
  // Missing means configured but not a reachable folder; with no path configured the score picks
  // the label.
  d.readiness_label = readiness_label(config.repository_path && !d.repository_available, d.readiness_score);

  if (d.repository_available) {
    d.destination_health.push_back(destination_health("Primary", *config.repository_path, config.sources));
  }
  // A second copy that is not reachable now gets no health entry, and so is not counted as a copy
  // below.
  if (is_directory(config.secondary_repository_path)) {
    d.destination_health.push_back(
        destination_health("Second copy", *config.secondary_repository_path, config.sources));
  }
  d.recovery_readiness =
      calculate_recovery_readiness(config.sources, d.destination_health, offsite_completed(config));

  {
    // The inner scope releases the job lock as soon as the record is copied, before the remaining
    // calls run.
    auto active = state.active_job.lock();
    if (!active) return err(std::move(active.error()));
    d.active_job = **active;
  }
  d.archived_profile_count = archived_profile_count(state);
  d.source_suggestions = source_suggestions(config);
  d.security = security_status(state, config);

  d.profile_kind = config.profile_kind;
  d.repository_path = config.repository_path;
  d.sources = config.sources;
  d.exclusions = config.exclusions;
  d.retention = config.retention;
  d.secondary_repository_path = config.secondary_repository_path;
  d.last_replication = config.last_replication;
  d.cloud_replica = config.cloud_replica;
  d.business = config.business;
  d.last_verification = config.last_verification;
  d.schedule = config.schedule;
  d.activity = config.activity;
  return d;
}

}  // namespace vyr::core
