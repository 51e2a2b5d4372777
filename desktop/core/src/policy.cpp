/*
 * Turns a retention preset and a list of exclusions into engine policy for each protected folder,
 * then into stored configuration. set_policy checks both inputs before it runs the engine, and
 * saves only once every folder has taken the policy. The engine is told which folder is meant by a
 * target built from the user and host names in its own configuration file, or by the bare folder
 * path when those cannot be used.
 */
#include "vyr/core/policy.hpp"

#include <algorithm>

#include "vyr/common/files.hpp"
#include "vyr/common/json.hpp"
#include "vyr/common/text.hpp"
#include "vyr/core/engine.hpp"

namespace vyr::core {

// Entries are trimmed, blanks vanish and a repeated pattern keeps its first place: " *.tmp ", ""
// and "*.tmp" leave the single entry "*.tmp".
Result<std::vector<std::string>, std::string> validate_exclusions(const std::vector<std::string>& patterns) {
  std::vector<std::string> out;
  for (const auto& entry : patterns) {
    std::string pattern = text::trim(entry);
    if (pattern.empty()) continue;
    // The length is measured in bytes after trimming, and one bad entry refuses the whole list.
    if (pattern.size() > kMaxExclusionBytes || pattern.find_first_of("\r\n") != std::string::npos) {
      return err("An exclusion pattern is too long or is not valid.");
    }
    if (std::find(out.begin(), out.end(), pattern) != out.end()) continue;
    out.push_back(std::move(pattern));
  }
  // Counted after cleaning, so blank and repeated entries do not use up the limit.
  if (out.size() > kMaxExclusions) return err("Use no more than 50 exclusion patterns.");
  return out;
}

Result<RetentionPolicy, std::string> retention_preset(const std::string& name) {
  if (name == "space-saver") return RetentionPolicy{name, 3, 0, 7, 4, 3, 0};
  if (name == "balanced") return RetentionPolicy{name, 10, 24, 14, 8, 12, 3};
  if (name == "archive") return RetentionPolicy{name, 20, 48, 30, 12, 24, 7};
  return err("Choose a supported retention policy.");
}

// A file that is unreadable, too large, not strict JSON or lacking either name gives no identity;
// policy_target then falls back to the bare folder.
std::optional<EngineIdentity> engine_identity(const AppState& state) {
  // The engine writes this file itself; anything this large is not it.
  constexpr std::size_t kMaxEngineConfigBytes = 1 << 20;
  auto text = files::read_bounded(state.engine_config_path, kMaxEngineConfigBytes);
  if (!text) return std::nullopt;
  auto config = json::parse_strict(*text);
  if (!config || !config->is_object()) return std::nullopt;
  const auto name = [&](const char* key) -> std::string {
    auto it = config->find(key);
    return it != config->end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  EngineIdentity identity{name("username"), name("hostname")};
  if (identity.user_name.empty() || identity.host_name.empty()) return std::nullopt;
  return identity;
}

// With user "ann" and host "pc", "/data" becomes "ann@pc:/data". The host may hold an "@", since
// the split has already happened at the first one, but a ":" in it would cut the host short.
Result<std::string, std::string> policy_target(const std::string& folder,
                                               const std::optional<EngineIdentity>& identity) {
  // The engine's parser splits at the first "@" and the first ":".
  if (identity && identity->user_name.find_first_of("@:") == std::string::npos &&
      identity->host_name.find(':') == std::string::npos) {
    return identity->user_name + "@" + identity->host_name + ":" + folder;
  }
  const std::size_t at = folder.find('@');
  const std::size_t colon = folder.find(':');
  // A bare path passes when it has no "@" or when a ":" comes before the first one: "/a:b@c" is
  // returned as it is, while "/a@b:c" is refused because it reads like a user, a host and a path.
  if (at == std::string::npos || (colon != std::string::npos && colon < at)) return folder;
  return err("Vyr cannot name " + folder +
             " to the backup engine unambiguously, so its exclusions and retention cannot be applied.");
}

Status apply_policy_internal(AppState& state, const OperationPermit&, const std::string& folder,
                             const std::vector<std::string>& exclusions, const RetentionPolicy& retention) {
  auto target = policy_target(folder, engine_identity(state));
  if (!target) return err(std::move(target.error()));
  // The second call only adds ignore patterns, so without this step those the user has removed
  // would stay in force.
  if (auto cleared = run_kopia(state, {"policy", "set", *target, "--clear-ignore"}); !cleared) {
    return err(std::move(cleared.error()));
  }
  std::vector<std::string> words = {
      "policy",
      "set",
      *target,
      "--ignore-cache-dirs=true",
      "--keep-latest=" + std::to_string(retention.keep_latest),
      "--keep-hourly=" + std::to_string(retention.keep_hourly),
      "--keep-daily=" + std::to_string(retention.keep_daily),
      "--keep-weekly=" + std::to_string(retention.keep_weekly),
      "--keep-monthly=" + std::to_string(retention.keep_monthly),
      "--keep-annual=" + std::to_string(retention.keep_annual),
  };
  // Option and pattern travel as one word, so a pattern that begins with "-" is not taken for an
  // option.
  for (const auto& pattern : exclusions) words.push_back("--add-ignore=" + pattern);
  if (auto set = run_kopia(state, words); !set) return err(std::move(set.error()));
  return ok_status();
}

Result<RetentionPolicy, std::string> set_policy(AppState& state, const std::string& preset,
                                                const std::vector<std::string>& exclusions) {
  // Held until the function returns; apply_policy_internal asks for the permit so that it cannot
  // be called without one.
  auto permit = state.operation_lock.acquire();
  auto retention = retention_preset(preset);
  if (!retention) return retention;
  auto cleaned = validate_exclusions(exclusions);
  if (!cleaned) return err(std::move(cleaned.error()));
  auto config = read_config(state);
  if (!config) return err(std::move(config.error()));

  // Without a repository there is nothing to apply and the choice is only stored. With one, the
  // first folder that fails ends the call before update_config, so the stored settings remain the
  // old ones.
  if (config->repository_path) {
    for (const auto& folder : config->sources) {
      if (auto applied = apply_policy_internal(state, permit, folder, *cleaned, *retention); !applied) {
        return err(std::move(applied.error()));
      }
    }
  }

  // Only this command's two fields: a folder added while the engine ran stays.
  auto stored = update_config(state, [&](AppConfig& fresh) {
    fresh.retention = *retention;
    fresh.exclusions = *cleaned;
    return ok_status();
  });
  if (!stored) return err(std::move(stored.error()));
  return retention;
}

}  // namespace vyr::core
