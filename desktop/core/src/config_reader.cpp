// Reader of state.json: strict syntax from the common parser (duplicate keys,
// trailing text, invalid UTF-8 refused there), then one reader per record.
// Unknown keys are skipped; null is taken only where a key is nullable.
#include <cstdint>
#include <string>

#include "vyr/core/config.hpp"

namespace vyr::core {
namespace {

using json::Json;

// Internal to this file: unwinds to parse_config, which turns it into the
// error value.
struct ReadFault {
  std::string message;
};

// One JSON object being read, with its place in the document for messages.
class Obj {
 public:
  Obj(const Json& value, std::string where) : v_(value), where_(std::move(where)) {
    if (!v_.is_object()) throw ReadFault{(where_.empty() ? "the state" : where_) + " must be an object"};
  }

  // nullptr when the key is missing or (for nullable keys) null.
  const Json* find(const char* key, bool nullable) const {
    auto it = v_.find(key);
    if (it == v_.end()) return nullptr;
    if (it->is_null()) {
      if (nullable) return nullptr;
      fault(key, "must not be null");
    }
    return &*it;
  }

  const Json& need(const char* key) const {
    const Json* v = find(key, false);
    if (v == nullptr) {
      throw ReadFault{"missing key \"" + std::string(key) + "\"" + (where_.empty() ? "" : " in " + where_)};
    }
    return *v;
  }

  [[noreturn]] void fault(const char* key, const std::string& what) const {
    throw ReadFault{"key \"" + std::string(key) + "\"" + (where_.empty() ? "" : " in " + where_) + " " + what};
  }

  std::string child(const char* key) const { return where_.empty() ? key : where_ + "." + key; }

  std::string text(const char* key, const Json& v) const {
    if (!v.is_string()) fault(key, "must be text");
    return v.get<std::string>();
  }
  std::string text(const char* key) const { return text(key, need(key)); }
  std::optional<std::string> nullable_text(const char* key) const {
    const Json* v = find(key, true);
    if (v == nullptr) return std::nullopt;
    return text(key, *v);
  }

  bool boolean(const char* key) const {
    const Json& v = need(key);
    if (!v.is_boolean()) fault(key, "must be true or false");
    return v.get<bool>();
  }

  std::uint64_t number(const char* key, std::uint64_t max) const {
    const Json& v = need(key);
    if (!json::is_unsigned(v, max)) {
      fault(key, "must be a whole number from 0 to " + std::to_string(max));
    }
    return v.get<std::uint64_t>();
  }
  std::uint32_t u32(const char* key) const {
    return static_cast<std::uint32_t>(number(key, UINT32_MAX));
  }
  std::uint64_t u64(const char* key) const { return number(key, UINT64_MAX); }

  std::vector<std::string> text_list(const char* key, const Json& v) const {
    if (!v.is_array()) fault(key, "must be a list of texts");
    std::vector<std::string> out;
    out.reserve(v.size());
    for (const auto& item : v) {
      if (!item.is_string()) fault(key, "must be a list of texts");
      out.push_back(item.get<std::string>());
    }
    return out;
  }

 private:
  const Json& v_;
  std::string where_;
};

RetentionPolicy read_retention(const Json& v, const std::string& where) {
  Obj o(v, where);
  RetentionPolicy r;
  r.preset = o.text("preset");
  r.keep_latest = o.u32("keepLatest");
  r.keep_hourly = o.u32("keepHourly");
  r.keep_daily = o.u32("keepDaily");
  r.keep_weekly = o.u32("keepWeekly");
  r.keep_monthly = o.u32("keepMonthly");
  r.keep_annual = o.u32("keepAnnual");
  return r;
}

ScheduleConfig read_schedule(const Json& v, const std::string& where) {
  Obj o(v, where);
  ScheduleConfig s;
  s.enabled = o.boolean("enabled");
  s.interval_minutes = o.u64("intervalMinutes");
  s.verify_after_backup = o.boolean("verifyAfterBackup");
  s.next_run_at = o.nullable_text("nextRunAt");
  return s;
}

BusinessProfile read_business(const Json& v, const std::string& where) {
  Obj o(v, where);
  BusinessProfile b;
  b.device_id = o.text("deviceId");
  b.organization_name = o.nullable_text("organizationName");
  b.policy_revision = o.text("policyRevision");
  return b;
}

JobRecord read_job(const Json& v, const std::string& where) {
  Obj o(v, where);
  JobRecord j;
  j.id = o.text("id");
  j.trigger = o.text("trigger");
  j.status = o.text("status");
  j.started_at = o.text("startedAt");
  j.ended_at = o.nullable_text("endedAt");
  j.message = o.text("message");
  return j;
}

VerificationRecord read_verification(const Json& v, const std::string& where) {
  Obj o(v, where);
  VerificationRecord r;
  r.snapshot_id = o.text("snapshotId");
  if (const Json* ids = o.find("snapshotIds", false)) r.snapshot_ids = o.text_list("snapshotIds", *ids);
  r.verified_at = o.text("verifiedAt");
  r.files_checked = o.u64("filesChecked");
  r.bytes_checked = o.u64("bytesChecked");
  r.error_count = o.u64("errorCount");
  return r;
}

ReplicationRecord read_replication(const Json& v, const std::string& where) {
  Obj o(v, where);
  ReplicationRecord r;
  r.replicated_at = o.text("replicatedAt");
  r.status = o.text("status");
  r.message = o.text("message");
  return r;
}

CloudReplicaConfig read_cloud(const Json& v, const std::string& where) {
  Obj o(v, where);
  CloudReplicaConfig c;
  c.provider = o.text("provider");
  c.endpoint = o.text("endpoint");
  c.region = o.text("region");
  c.bucket = o.text("bucket");
  c.prefix = o.text("prefix");
  c.configured_at = o.text("configuredAt");
  if (const Json* r = o.find("lastReplication", true)) {
    c.last_replication = read_replication(*r, o.child("lastReplication"));
  }
  return c;
}

AppConfig read_config(const Json& v) {
  Obj o(v, "");
  AppConfig c;
  c.profile_kind = "qa";
  if (const Json* p = o.find("profileKind", false)) c.profile_kind = o.text("profileKind", *p);
  c.repository_path = o.nullable_text("repositoryPath");
  c.sources = o.text_list("sources", o.need("sources"));
  if (const Json* e = o.find("exclusions", false)) c.exclusions = o.text_list("exclusions", *e);
  if (const Json* r = o.find("retention", false)) c.retention = read_retention(*r, "retention");
  c.secondary_repository_path = o.nullable_text("secondaryRepositoryPath");
  if (const Json* r = o.find("lastReplication", true)) {
    c.last_replication = read_replication(*r, "lastReplication");
  }
  if (const Json* r = o.find("cloudReplica", true)) c.cloud_replica = read_cloud(*r, "cloudReplica");
  if (const Json* b = o.find("business", false)) c.business = read_business(*b, "business");
  if (const Json* r = o.find("lastVerification", true)) {
    c.last_verification = read_verification(*r, "lastVerification");
  }
  if (const Json* s = o.find("schedule", false)) c.schedule = read_schedule(*s, "schedule");
  if (const Json* a = o.find("activity", false)) {
    if (!a->is_array()) o.fault("activity", "must be a list of job records");
    for (std::size_t i = 0; i < a->size(); ++i) {
      c.activity.push_back(read_job((*a)[i], "activity[" + std::to_string(i) + "]"));
    }
  }
  return c;
}

}  // namespace

Result<AppConfig, std::string> parse_config(std::string_view text) {
  auto tree = json::parse_strict(text);
  if (!tree) return err(std::move(tree.error().message));
  try {
    return read_config(*tree);
  } catch (const ReadFault& fault) {
    return err(fault.message);
  }
}

}  // namespace vyr::core
