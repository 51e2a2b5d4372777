#include "vyr/relay/fleet_command.hpp"

#include <array>
#include <chrono>
#include <cstdint>

#include "vyr/common/json.hpp"
#include "json_record.hpp"
#include "vyr/relay/browse_path.hpp"
#include "vyr/relay/constants.hpp"

namespace vyr::relay {
namespace {

constexpr std::array<std::string_view, 7> kActions = {
    "start-backup", "stop-backup", "check-update", "install-update",
    "set-sources",  "validate-agent", "list-directories",
};

constexpr AgentError kIssueTimeInvalid{AgentError::Protocol, "VYR fleet command has an invalid issue time"};
constexpr AgentError kExpiryInvalid{AgentError::Protocol, "VYR fleet command has an invalid expiry"};
constexpr AgentError kExceedsAuthority{AgentError::Protocol, "VYR fleet command exceeds repository authority"};

// a <= b + d, where b + d saturates instead of overflowing.
bool at_most(time::Instant a, time::Instant b, std::chrono::seconds d) {
  return a <= time::plus_seconds(b, d.count());
}

bool valid_command_id(std::string_view id) {
  return id.size() >= kFleetCommandIdMinBytes && id.size() <= kFleetCommandIdMaxBytes &&
         id.substr(0, kFleetCommandIdPrefix.size()) == kFleetCommandIdPrefix;
}

}  // namespace

bool is_fleet_action(std::string_view action) {
  for (std::string_view a : kActions) {
    if (a == action) return true;
  }
  return false;
}

Result<void, AgentError> FleetCommand::validate(std::string_view expected_repository_id,
                                                time::TimePoint now) const {
  using std::chrono::seconds;
  auto issued = time::parse_rfc3339(issued_at);
  if (!issued) return err(kIssueTimeInvalid);
  auto expires = time::parse_rfc3339(expires_at);
  if (!expires) return err(kExpiryInvalid);

  const auto authority = [] { return err(kExceedsAuthority); };
  if (schema != kFleetCommandSchema) return authority();
  if (repository_id != expected_repository_id) return authority();
  if (!valid_command_id(command_id)) return authority();
  if (!is_fleet_action(action)) return authority();
  if (!at_most(*issued, now, seconds(kFleetCommandIssueLeadSeconds))) return authority();
  if (!at_most(now, *issued, seconds(kFleetCommandMaxLifetimeSeconds))) return authority();
  if (!(*expires > now)) return authority();
  if (!at_most(*expires, *issued, seconds(kFleetCommandMaxLifetimeSeconds))) return authority();
  if (sources.size() > kFleetCommandMaxSources) return authority();
  for (const std::string& source : sources) {
    if (!valid_browse_path(source) || source == "/Users" || source == "/Volumes") return authority();
  }
  if (path && !path->empty() && !valid_browse_path(*path)) return authority();
  const bool sets_sources = action == "set-sources";
  if (sources.empty() == sets_sources) return authority();
  if (path && action != "list-directories") return authority();
  return {};
}

Result<std::string, std::string> write_fleet_command(const FleetCommand& command) {
  json::Json out = json::Json::object();
  out["schema"] = command.schema;
  out["commandId"] = command.command_id;
  out["repositoryId"] = command.repository_id;
  out["issuedAt"] = command.issued_at;
  out["expiresAt"] = command.expires_at;
  out["action"] = command.action;
  out["path"] = json::nullable(command.path);
  out["sources"] = json::array_of(command.sources);
  if (!detail::all_texts_utf8(out)) return err(std::string("fleet command holds text that is not valid UTF-8"));
  return json::to_compact(out);
}

}  // namespace vyr::relay
