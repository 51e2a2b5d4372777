#pragma once
// The backup policy a target sends to its agents, as the plaintext of a
// sealed rendezvous message. Only the agent reads it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vyr/common/result.hpp"
#include "vyr/common/time.hpp"
#include "vyr/relay/error.hpp"

namespace vyr::relay {

struct ManagedPolicy {
  std::string schema;
  std::string repository_id;
  std::string revision;
  std::string issued_at;  // RFC 3339
  bool automatic_backups_enabled = false;
  std::optional<std::uint32_t> interval_minutes;
  std::vector<std::string> exclusions;
  std::optional<std::uint32_t> bandwidth_limit_kib_per_second;  // absent: no limit
  bool allow_metered_network = false;

  // The record's own rules; binding it to a repository is the sender's step.
  // The error is of kind Policy.
  Result<void, AgentError> validate() const;
};

// The policy a target sends when the user asks for safe defaults: automatic
// backups every 240 minutes, the four system names excluded, no bandwidth
// limit, no metered networks; revision "policy-<unix seconds>", issued `now`.
ManagedPolicy safe_managed_policy(std::string repository_id, time::TimePoint now);

// Compact JSON, keys in declared order, absent numbers as null. Fails
// (English text) only when a text is not valid UTF-8.
Result<std::string, std::string> write_managed_policy(const ManagedPolicy& policy);

}  // namespace vyr::relay
