// Writers: one ordered tree per record; the three text/value forms are made
// from these by the common JSON writers.
#include "vyr/core/config.hpp"

namespace vyr::core {
namespace {

using json::Json;

template <class T>
Json nullable(const std::optional<T>& v) {
  if (!v) return Json(nullptr);
  if constexpr (std::is_same_v<T, std::string>) {
    return Json(*v);
  } else {
    return to_json(*v);
  }
}

Json text_list(const std::vector<std::string>& list) {
  Json out = Json::array();
  for (const auto& s : list) out.push_back(s);
  return out;
}

}  // namespace

std::vector<std::string> default_exclusions() {
  return {".DS_Store", ".Spotlight-V100", ".Trashes", ".fseventsd"};
}

Json to_json(const RetentionPolicy& v) {
  Json o = Json::object();
  o["preset"] = v.preset;
  o["keepLatest"] = v.keep_latest;
  o["keepHourly"] = v.keep_hourly;
  o["keepDaily"] = v.keep_daily;
  o["keepWeekly"] = v.keep_weekly;
  o["keepMonthly"] = v.keep_monthly;
  o["keepAnnual"] = v.keep_annual;
  return o;
}

Json to_json(const ScheduleConfig& v) {
  Json o = Json::object();
  o["enabled"] = v.enabled;
  o["intervalMinutes"] = v.interval_minutes;
  o["verifyAfterBackup"] = v.verify_after_backup;
  o["nextRunAt"] = nullable(v.next_run_at);
  return o;
}

Json to_json(const BusinessProfile& v) {
  Json o = Json::object();
  o["deviceId"] = v.device_id;
  o["organizationName"] = nullable(v.organization_name);
  o["policyRevision"] = v.policy_revision;
  return o;
}

Json to_json(const JobRecord& v) {
  Json o = Json::object();
  o["id"] = v.id;
  o["trigger"] = v.trigger;
  o["status"] = v.status;
  o["startedAt"] = v.started_at;
  o["endedAt"] = nullable(v.ended_at);
  o["message"] = v.message;
  return o;
}

Json to_json(const VerificationRecord& v) {
  Json o = Json::object();
  o["snapshotId"] = v.snapshot_id;
  o["snapshotIds"] = text_list(v.snapshot_ids);
  o["verifiedAt"] = v.verified_at;
  o["filesChecked"] = v.files_checked;
  o["bytesChecked"] = v.bytes_checked;
  o["errorCount"] = v.error_count;
  return o;
}

Json to_json(const ReplicationRecord& v) {
  Json o = Json::object();
  o["replicatedAt"] = v.replicated_at;
  o["status"] = v.status;
  o["message"] = v.message;
  return o;
}

Json to_json(const CloudReplicaConfig& v) {
  Json o = Json::object();
  o["provider"] = v.provider;
  o["endpoint"] = v.endpoint;
  o["region"] = v.region;
  o["bucket"] = v.bucket;
  o["prefix"] = v.prefix;
  o["configuredAt"] = v.configured_at;
  o["lastReplication"] = nullable(v.last_replication);
  return o;
}

Json to_json(const AppConfig& v) {
  Json o = Json::object();
  o["profileKind"] = v.profile_kind;
  o["repositoryPath"] = nullable(v.repository_path);
  o["sources"] = text_list(v.sources);
  o["exclusions"] = text_list(v.exclusions);
  o["retention"] = to_json(v.retention);
  o["secondaryRepositoryPath"] = nullable(v.secondary_repository_path);
  o["lastReplication"] = nullable(v.last_replication);
  o["cloudReplica"] = nullable(v.cloud_replica);
  o["business"] = to_json(v.business);
  o["lastVerification"] = nullable(v.last_verification);
  o["schedule"] = to_json(v.schedule);
  Json activity = Json::array();
  for (const auto& job : v.activity) activity.push_back(to_json(job));
  o["activity"] = std::move(activity);
  return o;
}

}  // namespace vyr::core
