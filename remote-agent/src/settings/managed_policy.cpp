#include "vyr/relay/managed_policy.hpp"

#include <algorithm>

#include "json_record.hpp"
#include "vyr/common/exclusions.hpp"
#include "vyr/common/json.hpp"
#include "vyr/common/text.hpp"
#include "vyr/relay/constants.hpp"

namespace vyr::relay {
namespace {

constexpr AgentError kPolicyInvalid{AgentError::Policy, "VYR managed policy is invalid"};

bool valid_exclusion(std::string_view pattern) {
  return text::length_within(pattern, 1, kPolicyExclusionMaxBytes) && pattern.find('\0') == std::string_view::npos &&
         pattern.find('/') == std::string_view::npos && pattern.find('\\') == std::string_view::npos &&
         std::count(pattern.begin(), pattern.end(), '*') <= 1;
}

}  // namespace

Result<void, AgentError> ManagedPolicy::validate() const {
  const auto invalid = [] { return err(kPolicyInvalid); };
  if (schema != kManagedPolicySchema) return invalid();
  if (!text::length_within(repository_id, 1, kPolicyTextMaxBytes)) return invalid();
  if (!text::length_within(revision, 1, kPolicyTextMaxBytes)) return invalid();
  if (!time::parse_rfc3339(issued_at)) return invalid();
  if (interval_minutes &&
      (*interval_minutes < kPolicyIntervalMinMinutes || *interval_minutes > kPolicyIntervalMaxMinutes)) {
    return invalid();
  }
  if (bandwidth_limit_kib_per_second && *bandwidth_limit_kib_per_second > kPolicyBandwidthMaxKibPerSecond) {
    return invalid();
  }
  if (exclusions.size() > kPolicyMaxExclusions) return invalid();
  for (const std::string& pattern : exclusions) {
    if (!valid_exclusion(pattern)) return invalid();
  }
  return {};
}

ManagedPolicy safe_managed_policy(std::string repository_id, time::TimePoint now) {
  ManagedPolicy policy;
  policy.schema = std::string(kManagedPolicySchema);
  policy.repository_id = std::move(repository_id);
  policy.revision = "policy-" + std::to_string(time::unix_seconds(now));
  policy.issued_at = time::format_desktop(now);
  policy.automatic_backups_enabled = true;
  policy.interval_minutes = kSafePolicyIntervalMinutes;
  policy.exclusions = default_exclusions();
  policy.bandwidth_limit_kib_per_second = std::nullopt;
  policy.allow_metered_network = false;
  return policy;
}

Result<std::string, std::string> write_managed_policy(const ManagedPolicy& policy) {
  json::Json out = json::Json::object();
  out["schema"] = policy.schema;
  out["repositoryId"] = policy.repository_id;
  out["revision"] = policy.revision;
  out["issuedAt"] = policy.issued_at;
  out["automaticBackupsEnabled"] = policy.automatic_backups_enabled;
  out["intervalMinutes"] = json::nullable(policy.interval_minutes);
  out["exclusions"] = json::array_of(policy.exclusions);
  out["bandwidthLimitKibPerSecond"] = json::nullable(policy.bandwidth_limit_kib_per_second);
  out["allowMeteredNetwork"] = policy.allow_metered_network;
  if (!detail::all_texts_utf8(out)) return err(std::string("managed policy holds text that is not valid UTF-8"));
  return json::to_compact(out);
}

}  // namespace vyr::relay
