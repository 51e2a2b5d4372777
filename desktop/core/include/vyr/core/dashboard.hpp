#pragma once
// get_dashboard: the page's one read of the local protection state. It waits
// for the operation lock (so a running job's progress cannot be polled
// through it), runs the engine for its version and, when the repository is
// present, for the recovery points, and changes nothing.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vyr/common/json.hpp"
#include "vyr/common/result.hpp"
#include "vyr/core/app_state.hpp"
#include "vyr/core/config.hpp"
#include "vyr/core/engine.hpp"
#include "vyr/core/health.hpp"
#include "vyr/core/snapshots.hpp"
#include "vyr/core/sources.hpp"

namespace vyr::core {

struct Dashboard {
  std::string profile_kind;
  std::uint64_t archived_profile_count = 0;
  EngineStatus engine;
  std::optional<std::string> repository_path;
  bool repository_available = false;
  std::vector<std::string> sources;
  std::vector<SourceSuggestion> source_suggestions;
  std::vector<std::string> exclusions;
  RetentionPolicy retention;
  std::optional<std::string> secondary_repository_path;
  std::vector<DestinationHealth> destination_health;
  std::optional<ReplicationRecord> last_replication;
  RecoveryReadiness recovery_readiness;
  std::optional<CloudReplicaConfig> cloud_replica;
  BusinessProfile business;
  SecurityStatus security;
  std::vector<SnapshotRecord> snapshots;
  std::optional<VerificationRecord> last_verification;
  std::uint32_t readiness_score = 0;
  std::string readiness_label;
  ScheduleConfig schedule;
  std::optional<JobRecord> active_job;
  std::vector<JobRecord> activity;

  bool operator==(const Dashboard&) const = default;
};

// The 23 members in the page's order, absent values as null.
json::Json to_json(const Dashboard& v);

// 25 for an available repository, 20 for any protected folder, 30 for any
// recovery point, 25 when the last verification covers every folder.
std::uint32_t readiness_score(bool repository_available, bool has_sources, bool has_snapshots, bool covered);

// "Drive missing" when a configured repository is not a folder, else by the
// score: 100 "Recovery verified", 75+ "Verification needed", 45+ "First
// backup needed", 25+ "Folders needed", below "Set up protection".
std::string readiness_label(bool repository_missing, std::uint32_t score);

// Failures: the local-state sentence, the listing's sentence, the job-status
// sentence. An unavailable engine or a missing drive is no failure.
Result<Dashboard, std::string> get_dashboard(AppState& state);

}  // namespace vyr::core
