// Reader of state.json: strict syntax from the common parser (duplicate keys,
// trailing text, invalid UTF-8 refused there), then one reader per record.
// Unknown keys are skipped; null is taken only where a key is nullable.
#include <cstdint>
#include <string>

#include "vyr/common/json_record.hpp"
#include "vyr/core/config.hpp"

namespace vyr::core {
namespace {

using json::Json;
using json::Record;
using json::take;

// A record's place in the document ("" for the top, "cloudReplica.lastReplication",
// "activity[3]") names it in the sentences.
std::string in_place(std::string_view where) { return where.empty() ? "" : " in " + std::string(where); }

const json::RecordWords kStateWords{
    [](std::string_view where) { return (where.empty() ? "the state" : std::string(where)) + " must be an object"; },
    nullptr,
    [](std::string_view where, std::string_view key) {
      return "missing key \"" + std::string(key) + "\"" + in_place(where);
    },
    [](std::string_view where, std::string_view key, std::string_view what) {
      return "key \"" + std::string(key) + "\"" + in_place(where) + " " + std::string(what);
    },
    "must not be null",
    "must be text",
    "must be text",
    "must be true or false",
    "must be an object",
    "must be an object",
    "must be a list",
    "must be a list of texts",
    "must be a list of texts",
    "must be a whole number from 0 to ",
};

template <class T, class Fill>
Result<T, std::string> read(const Json& v, std::string where, Fill fill) {
  return json::read_record<T>(v, std::move(where), {}, kStateWords, fill);
}

Result<std::uint32_t, std::string> u32(const Record& o, std::string_view key) {
  auto n = o.whole_number(key, UINT32_MAX);
  if (!n) return err(std::move(n).error());
  return static_cast<std::uint32_t>(*n);
}

std::string child(const Record& o, std::string_view key) {
  return o.name().empty() ? std::string(key) : o.name() + "." + std::string(key);
}

// Reads the member `key` with `read` when it is there; a null is a fault.
template <class T, class Read>
bool take_present(const Record& o, std::string_view key, T& out, std::string& fault, Read read) {
  auto member = o.optional_member(key);
  if (!member) {
    fault = std::move(member).error();
    return false;
  }
  return *member == nullptr || take(read(**member), out, fault);
}

// Reads the nullable member `key` with `read` when it is there and not null.
template <class T, class Read>
bool take_non_null(const Record& o, std::string_view key, std::optional<T>& out, std::string& fault, Read read) {
  const Json* member = o.non_null(key);
  if (member == nullptr) return true;
  T value;
  if (!take(read(*member), value, fault)) return false;
  out = std::move(value);
  return true;
}

Result<RetentionPolicy, std::string> read_retention(const Json& v, std::string where) {
  return read<RetentionPolicy>(v, std::move(where), [](const Record& o, RetentionPolicy& r, std::string& fault) {
    return take(o.text("preset"), r.preset, fault) && take(u32(o, "keepLatest"), r.keep_latest, fault) &&
           take(u32(o, "keepHourly"), r.keep_hourly, fault) && take(u32(o, "keepDaily"), r.keep_daily, fault) &&
           take(u32(o, "keepWeekly"), r.keep_weekly, fault) && take(u32(o, "keepMonthly"), r.keep_monthly, fault) &&
           take(u32(o, "keepAnnual"), r.keep_annual, fault);
  });
}

Result<ScheduleConfig, std::string> read_schedule(const Json& v, std::string where) {
  return read<ScheduleConfig>(v, std::move(where), [](const Record& o, ScheduleConfig& s, std::string& fault) {
    return take(o.boolean("enabled"), s.enabled, fault) &&
           take(o.whole_number("intervalMinutes", UINT64_MAX), s.interval_minutes, fault) &&
           take(o.boolean("verifyAfterBackup"), s.verify_after_backup, fault) &&
           take(o.optional_text("nextRunAt"), s.next_run_at, fault);
  });
}

Result<BusinessProfile, std::string> read_business(const Json& v, std::string where) {
  return read<BusinessProfile>(v, std::move(where), [](const Record& o, BusinessProfile& b, std::string& fault) {
    return take(o.text("deviceId"), b.device_id, fault) &&
           take(o.optional_text("organizationName"), b.organization_name, fault) &&
           take(o.text("policyRevision"), b.policy_revision, fault);
  });
}

Result<JobRecord, std::string> read_job(const Json& v, std::string where) {
  return read<JobRecord>(v, std::move(where), [](const Record& o, JobRecord& j, std::string& fault) {
    return take(o.text("id"), j.id, fault) && take(o.text("trigger"), j.trigger, fault) &&
           take(o.text("status"), j.status, fault) && take(o.text("startedAt"), j.started_at, fault) &&
           take(o.optional_text("endedAt"), j.ended_at, fault) && take(o.text("message"), j.message, fault);
  });
}

Result<VerificationRecord, std::string> read_verification(const Json& v, std::string where) {
  return read<VerificationRecord>(v, std::move(where), [](const Record& o, VerificationRecord& r, std::string& fault) {
    return take(o.text("snapshotId"), r.snapshot_id, fault) &&
           (!o.find("snapshotIds") || take(o.text_list("snapshotIds", false), r.snapshot_ids, fault)) &&
           take(o.text("verifiedAt"), r.verified_at, fault) &&
           take(o.whole_number("filesChecked", UINT64_MAX), r.files_checked, fault) &&
           take(o.whole_number("bytesChecked", UINT64_MAX), r.bytes_checked, fault) &&
           take(o.whole_number("errorCount", UINT64_MAX), r.error_count, fault);
  });
}

Result<ReplicationRecord, std::string> read_replication(const Json& v, std::string where) {
  return read<ReplicationRecord>(v, std::move(where), [](const Record& o, ReplicationRecord& r, std::string& fault) {
    return take(o.text("replicatedAt"), r.replicated_at, fault) && take(o.text("status"), r.status, fault) &&
           take(o.text("message"), r.message, fault);
  });
}

Result<CloudReplicaConfig, std::string> read_cloud(const Json& v, std::string where) {
  return read<CloudReplicaConfig>(v, std::move(where), [](const Record& o, CloudReplicaConfig& c, std::string& fault) {
    const auto replication = [&](const Json& r) { return read_replication(r, child(o, "lastReplication")); };
    return take(o.text("provider"), c.provider, fault) && take(o.text("endpoint"), c.endpoint, fault) &&
           take(o.text("region"), c.region, fault) && take(o.text("bucket"), c.bucket, fault) &&
           take(o.text("prefix"), c.prefix, fault) && take(o.text("configuredAt"), c.configured_at, fault) &&
           take_non_null(o, "lastReplication", c.last_replication, fault, replication);
  });
}

Result<std::vector<JobRecord>, std::string> read_activity(const Record& o, const Json& list) {
  if (!list.is_array()) return err(o.fault("activity", "must be a list of job records"));
  std::vector<JobRecord> out;
  for (std::size_t i = 0; i < list.size(); ++i) {
    auto job = read_job(list[i], "activity[" + std::to_string(i) + "]");
    if (!job) return err(std::move(job).error());
    out.push_back(std::move(*job));
  }
  return out;
}

Result<AppConfig, std::string> read_config(const Json& v) {
  return read<AppConfig>(v, "", [](const Record& o, AppConfig& c, std::string& fault) {
    c.profile_kind = "qa";
    const auto text = [&](const Json& t) { return o.text_of("profileKind", t); };
    // Each nested record is named by its key.
    const auto at = [](const char* key, auto read) { return [key, read](const Json& r) { return read(r, key); }; };
    return take_present(o, "profileKind", c.profile_kind, fault, text) &&
           take(o.optional_text("repositoryPath"), c.repository_path, fault) &&
           take(o.text_list("sources", false), c.sources, fault) &&
           (!o.find("exclusions") || take(o.text_list("exclusions", false), c.exclusions, fault)) &&
           take_present(o, "retention", c.retention, fault, at("retention", read_retention)) &&
           take(o.optional_text("secondaryRepositoryPath"), c.secondary_repository_path, fault) &&
           take_non_null(o, "lastReplication", c.last_replication, fault, at("lastReplication", read_replication)) &&
           take_non_null(o, "cloudReplica", c.cloud_replica, fault, at("cloudReplica", read_cloud)) &&
           take_present(o, "business", c.business, fault, at("business", read_business)) &&
           take_non_null(o, "lastVerification", c.last_verification, fault,
                         at("lastVerification", read_verification)) &&
           take_present(o, "schedule", c.schedule, fault, at("schedule", read_schedule)) &&
           take_present(o, "activity", c.activity, fault, [&](const Json& a) { return read_activity(o, a); });
  });
}

}  // namespace

Result<VerificationRecord, std::string> read_verification_record(const Json& v) {
  return read_verification(v, "verification");
}

Result<AppConfig, std::string> parse_config(std::string_view text) {
  auto tree = json::parse_strict(text);
  if (!tree) return err(std::move(tree.error().message));
  return read_config(*tree);
}

}  // namespace vyr::core
