#pragma once
// Exclusions and retention, and the engine policy made from them.
//
// set_policy is a task command: it holds the operation lock, applies the
// policy to every protected folder through the engine (when a repository is
// recorded) and then stores only its own two fields on a fresh copy of the
// configuration. The backup run calls apply_policy_internal before each
// folder's snapshot. default_exclusions() lives in config.hpp.
#include <optional>
#include <string>
#include <vector>

#include "vyr/common/result.hpp"
#include "vyr/core/app_state.hpp"
#include "vyr/core/config.hpp"

namespace vyr::core {

inline constexpr std::size_t kMaxExclusions = 50;
inline constexpr std::size_t kMaxExclusionBytes = 160;

// Trimmed, without empty entries or repeats (the first keeps its place).
// Errors: "An exclusion pattern is too long or is not valid." (over 160 bytes,
// or a line break; the first such entry decides), "Use no more than 50
// exclusion patterns.".
Result<std::vector<std::string>, std::string> validate_exclusions(const std::vector<std::string>& patterns);

// "space-saver", "balanced" or "archive", compared exactly; else "Choose a
// supported retention policy.".
Result<RetentionPolicy, std::string> retention_preset(const std::string& name);

// The user and host names the engine records for this repository: the
// "username" and "hostname" its connection wrote into the engine's
// configuration file (every snapshot of this machine is filed under them).
// None when the file cannot be read or leaves either empty (the engine then
// makes up its own).
struct EngineIdentity {
  std::string user_name;
  std::string host_name;

  bool operator==(const EngineIdentity&) const = default;
};
std::optional<EngineIdentity> engine_identity(const AppState& state);

// How `folder` (an absolute, canonical path) is named to "policy set",
// whose source parser reads text holding "@" before ":" as user@host:path
// and "@" without ":" as user@host. The full form "user@host:folder" when
// the engine reads it back as exactly that (a user name without "@" or ":",
// a host name without ":"); else the bare folder when the engine reads it as
// a path (no "@", or a ":" before the first "@"); else "Vyr cannot name
// <folder> to the backup engine unambiguously, so its exclusions and
// retention cannot be applied.".
Result<std::string, std::string> policy_target(const std::string& folder,
                                               const std::optional<EngineIdentity>& identity);

// Two engine runs for one folder, named by policy_target: clear its ignore
// rules, then set the retention counts, the cache-folder rule and each
// pattern. The caller holds the operation lock. Errors: policy_target's,
// the runner's sentence.
Status apply_policy_internal(AppState& state, const OperationPermit& permit, const std::string& folder,
                             const std::vector<std::string>& exclusions, const RetentionPolicy& retention);

// The command. Answers the applied policy or the first failure's sentence
// (preset, exclusions, configuration, engine, save, in that order).
Result<RetentionPolicy, std::string> set_policy(AppState& state, const std::string& preset,
                                                const std::vector<std::string>& exclusions);

}  // namespace vyr::core
