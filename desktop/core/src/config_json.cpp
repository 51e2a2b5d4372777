// Writers: one ordered tree per record; the three text/value forms are made
// from these by the common JSON writers.
#include "vyr/core/config.hpp"

namespace vyr::core {
namespace {

using json::Json;

// The member records' trees, for the optional and list writers.
template <class T>
Json tree(const T& record) {
  return to_json(record);
}

}  // namespace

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
  o["nextRunAt"] = json::nullable(v.next_run_at);
  return o;
}

Json to_json(const BusinessProfile& v) {
  Json o = Json::object();
  o["deviceId"] = v.device_id;
  o["organizationName"] = json::nullable(v.organization_name);
  o["policyRevision"] = v.policy_revision;
  return o;
}

Json to_json(const JobRecord& v) {
  Json o = Json::object();
  o["id"] = v.id;
  o["trigger"] = v.trigger;
  o["status"] = v.status;
  o["startedAt"] = v.started_at;
  o["endedAt"] = json::nullable(v.ended_at);
  o["message"] = v.message;
  return o;
}

Json to_json(const VerificationRecord& v) {
  Json o = Json::object();
  o["snapshotId"] = v.snapshot_id;
  o["snapshotIds"] = json::array_of(v.snapshot_ids);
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
  o["lastReplication"] = json::nullable(v.last_replication, tree<ReplicationRecord>);
  return o;
}

Json to_json(const AppConfig& v) {
  Json o = Json::object();
  o["profileKind"] = v.profile_kind;
  o["repositoryPath"] = json::nullable(v.repository_path);
  o["sources"] = json::array_of(v.sources);
  o["exclusions"] = json::array_of(v.exclusions);
  o["retention"] = to_json(v.retention);
  o["secondaryRepositoryPath"] = json::nullable(v.secondary_repository_path);
  o["lastReplication"] = json::nullable(v.last_replication, tree<ReplicationRecord>);
  o["cloudReplica"] = json::nullable(v.cloud_replica, tree<CloudReplicaConfig>);
  o["business"] = to_json(v.business);
  o["lastVerification"] = json::nullable(v.last_verification, tree<VerificationRecord>);
  o["schedule"] = to_json(v.schedule);
  o["activity"] = json::array_of(v.activity, tree<JobRecord>);
  return o;
}

}  // namespace vyr::core
