#pragma once
// An agent's answer to a fleet command, and one folder of a listing in it.
// Texts that come from the agent (action, message, last error, names) are
// carried as data and never interpreted.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/common/json.hpp"
#include "vyr/common/result.hpp"
#include "vyr/relay/error.hpp"

namespace vyr::relay {

struct RemoteDirectoryEntry {
  std::string path;
  std::string name;
  bool readable = false;

  bool operator==(const RemoteDirectoryEntry&) const = default;
};

struct FleetResult {
  std::string schema;
  std::string command_id;
  std::string repository_id;
  std::string agent_device_id;
  std::string target_device_id;
  std::string completed_at;  // RFC 3339
  std::string action;
  std::string status;
  std::string message;
  bool active_backup = false;
  std::string current_version;
  std::optional<std::string> latest_version;
  bool update_available = false;
  bool autonomous_update_ready = false;
  bool permission_ready = false;
  std::vector<std::string> inaccessible_sources;
  std::vector<std::string> configured_sources;
  std::vector<RemoteDirectoryEntry> directories;
  std::optional<std::string> last_contact_at;  // RFC 3339
  std::optional<std::string> last_backup_at;   // RFC 3339
  std::optional<std::string> last_error;

  bool operator==(const FleetResult&) const = default;

  // Checks the record's rules and its binding to the reading target; never
  // the clock, the action word or the booleans. Errors are of kind Protocol.
  Result<void, AgentError> validate(std::string_view repository_id, std::string_view target_device_id) const;
};

// Readers: refuse unknown keys, missing required keys, wrong JSON types and
// null for a list; they check none of the rules of `validate`.
// From a parsed value (the relay decoder: a key given twice in the message
// text has already kept its last value).
Result<FleetResult, std::string> read_fleet_result(const json::Json& value);
Result<RemoteDirectoryEntry, std::string> read_remote_directory_entry(const json::Json& value);
// From JSON text, parsed strictly: a key given twice is refused.
Result<FleetResult, std::string> parse_fleet_result(std::string_view text);
Result<RemoteDirectoryEntry, std::string> parse_remote_directory_entry(std::string_view text);

// Every key is written, in declared order: absent optional texts as null,
// empty lists as []. Fail (English text) only when a text is not valid UTF-8.
Result<json::Json, std::string> fleet_result_json(const FleetResult& result);
Result<std::string, std::string> write_fleet_result_compact(const FleetResult& result);
Result<std::string, std::string> write_fleet_result_indented(const FleetResult& result);
json::Json remote_directory_entry_json(const RemoteDirectoryEntry& entry);
Result<std::string, std::string> write_remote_directory_entry_compact(const RemoteDirectoryEntry& entry);
Result<std::string, std::string> write_remote_directory_entry_indented(const RemoteDirectoryEntry& entry);

}  // namespace vyr::relay
