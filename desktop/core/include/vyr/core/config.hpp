#pragma once
// The desktop's persistent configuration (`state.json`) and its records.
//
// Every record default-constructs to its default (`AppConfig{}` is the
// configuration of a first start). Each record has one key order, used in all
// of its JSON forms:
//   file_form(x)    indented text, as state.json stores it
//   compact_form(x) the same keys without whitespace (command answers, dashboard)
//   value_form(x)   a JSON value whose object keys sort ascending (export documents)
//   to_json(x)      the ordered tree behind all three, for embedding in answers
// parse_config() reads state.json text; load_config/save_config_path in
// state_file.hpp wrap it with the file handling and the user-facing sentences.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/common/exclusions.hpp"
#include "vyr/common/json.hpp"
#include "vyr/common/result.hpp"

namespace vyr::core {

using vyr::default_exclusions;

struct RetentionPolicy {
  // The "balanced" preset.
  std::string preset = "balanced";
  std::uint32_t keep_latest = 10;
  std::uint32_t keep_hourly = 24;
  std::uint32_t keep_daily = 14;
  std::uint32_t keep_weekly = 8;
  std::uint32_t keep_monthly = 12;
  std::uint32_t keep_annual = 3;

  static RetentionPolicy defaults() { return {}; }
  bool operator==(const RetentionPolicy&) const = default;
};

struct ScheduleConfig {
  bool enabled = false;
  std::uint64_t interval_minutes = 60;
  bool verify_after_backup = true;
  std::optional<std::string> next_run_at;  // RFC 3339 text as written

  static ScheduleConfig defaults() { return {}; }
  bool operator==(const ScheduleConfig&) const = default;
};

struct BusinessProfile {
  std::string device_id;  // empty until the set-up hook fills it in
  std::optional<std::string> organization_name;
  std::string policy_revision = "local-1";

  static BusinessProfile defaults() { return {}; }
  bool operator==(const BusinessProfile&) const = default;
};

struct JobRecord {
  std::string id;       // "job-" + start time in Unix milliseconds
  std::string trigger;  // "manual", "scheduled", "manual-verification"
  std::string status;   // "running", "completed", "failed", "cancelled"
  std::string started_at;
  std::optional<std::string> ended_at;  // absent while running
  std::string message;

  bool operator==(const JobRecord&) const = default;
};

struct VerificationRecord {
  std::string snapshot_id;
  std::vector<std::string> snapshot_ids;
  std::string verified_at;
  std::uint64_t files_checked = 0;
  std::uint64_t bytes_checked = 0;
  std::uint64_t error_count = 0;

  bool operator==(const VerificationRecord&) const = default;
};

// Outcome of one synchronisation of the second copy or the offsite copy.
struct ReplicationRecord {
  std::string replicated_at;
  std::string status;  // "completed" or "failed"
  std::string message;

  bool operator==(const ReplicationRecord&) const = default;
};

struct CloudReplicaConfig {
  std::string provider = "s3";
  std::string endpoint;
  std::string region;
  std::string bucket;
  std::string prefix;
  std::string configured_at;
  std::optional<ReplicationRecord> last_replication;

  bool operator==(const CloudReplicaConfig&) const = default;
};

struct AppConfig {
  std::string profile_kind = "setup";  // a stored file without the key reads "qa"
  std::optional<std::string> repository_path;
  std::vector<std::string> sources;  // canonical, sorted by bytes
  std::vector<std::string> exclusions = default_exclusions();
  RetentionPolicy retention;
  std::optional<std::string> secondary_repository_path;
  std::optional<ReplicationRecord> last_replication;  // the second copy's
  std::optional<CloudReplicaConfig> cloud_replica;
  BusinessProfile business;
  std::optional<VerificationRecord> last_verification;
  ScheduleConfig schedule;
  std::vector<JobRecord> activity;  // newest first, at most kMaxActivity

  static AppConfig defaults() { return {}; }
  bool operator==(const AppConfig&) const = default;
};

inline constexpr std::size_t kMaxActivity = 50;

// The message of a completed job with this trigger: "manual",
// "manual-verification", "scheduled", or the generic text for any other.
std::string completion_text(std::string_view trigger);

// Ordered trees (keys in the record's order; absent optionals as null).
json::Json to_json(const RetentionPolicy& v);
json::Json to_json(const ScheduleConfig& v);
json::Json to_json(const BusinessProfile& v);
json::Json to_json(const JobRecord& v);
json::Json to_json(const VerificationRecord& v);
json::Json to_json(const ReplicationRecord& v);
json::Json to_json(const CloudReplicaConfig& v);
json::Json to_json(const AppConfig& v);

// One verification record as state.json holds it (and the remote
// verification answers it), read strictly.
Result<VerificationRecord, std::string> read_verification_record(const json::Json& v);

template <class T>
std::string file_form(const T& v) {
  return json::to_file_form(to_json(v));
}
template <class T>
std::string compact_form(const T& v) {
  return json::to_compact(to_json(v));
}
template <class T>
json::SortedJson value_form(const T& v) {
  return json::to_value_form(to_json(v));
}

// Reads state.json text. The error is the parser's description of the fault
// (it names the offending key); callers add their own sentence around it.
Result<AppConfig, std::string> parse_config(std::string_view text);

}  // namespace vyr::core
