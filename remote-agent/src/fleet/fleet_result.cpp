#include "vyr/relay/fleet_result.hpp"

#include "json_record.hpp"
#include "vyr/common/text.hpp"
#include "vyr/common/time.hpp"
#include "vyr/relay/browse_path.hpp"
#include "vyr/relay/constants.hpp"

namespace vyr::relay {
namespace {

using json::Record;
using json::take;

constexpr AgentError kResultInvalid{AgentError::Protocol, "VYR fleet result is invalid"};

bool valid_entry_name(std::string_view name) {
  return text::length_within(name, 1, kRemoteEntryNameMaxBytes) && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool is_time(std::string_view text) { return time::parse_rfc3339(text).ok(); }

Result<std::string, std::string> checked(Result<json::Json, std::string> value, bool indented) {
  if (!value) return err(std::move(value).error());
  return indented ? json::to_file_form(*value) : json::to_compact(*value);
}

}  // namespace

Result<void, AgentError> FleetResult::validate(std::string_view expected_repository_id,
                                               std::string_view expected_target_device_id) const {
  const auto invalid = [] { return err(kResultInvalid); };
  if (schema != kFleetResultSchema) return invalid();
  if (repository_id != expected_repository_id) return invalid();
  if (target_device_id != expected_target_device_id) return invalid();
  if (!text::length_within(command_id, kFleetCommandIdMinBytes, kFleetCommandIdMaxBytes) ||
      !command_id.starts_with(kFleetCommandIdPrefix)) {
    return invalid();
  }
  if (!agent_device_id.starts_with(kFleetAgentDeviceIdPrefix)) return invalid();
  if (!is_time(completed_at)) return invalid();
  if (status != "accepted" && status != "completed" && status != "failed") return invalid();
  if (!text::length_within(message, 1, kFleetResultTextMaxBytes)) return invalid();
  if (!text::length_within(current_version, 1, kFleetVersionMaxBytes)) return invalid();
  if (latest_version && !text::length_within(*latest_version, 1, kFleetVersionMaxBytes)) return invalid();
  if (inaccessible_sources.size() > kFleetResultMaxSources || configured_sources.size() > kFleetResultMaxSources ||
      directories.size() > kFleetResultMaxDirectories) {
    return invalid();
  }
  for (const auto* list : {&inaccessible_sources, &configured_sources}) {
    for (const std::string& path : *list) {
      if (!valid_reported_path(path)) return invalid();
    }
  }
  for (const RemoteDirectoryEntry& entry : directories) {
    if (!valid_browse_path(entry.path) || !valid_entry_name(entry.name)) return invalid();
  }
  if (last_contact_at && !is_time(*last_contact_at)) return invalid();
  if (last_backup_at && !is_time(*last_backup_at)) return invalid();
  if (last_error && last_error->size() > kFleetResultTextMaxBytes) return invalid();
  return {};
}

Result<RemoteDirectoryEntry, std::string> read_remote_directory_entry(const json::Json& value) {
  auto reader = Record::open(value, "RemoteDirectoryEntry", {"path", "name", "readable"});
  if (!reader) return err(std::move(reader).error());
  RemoteDirectoryEntry entry;
  std::string fault;
  if (!(take(reader->text("path"), entry.path, fault) && take(reader->text("name"), entry.name, fault) &&
        take(reader->boolean("readable"), entry.readable, fault))) {
    return err(std::move(fault));
  }
  return entry;
}

Result<FleetResult, std::string> read_fleet_result(const json::Json& value) {
  auto opened = Record::open(
      value, "FleetResult",
      {"schema", "commandId", "repositoryId", "agentDeviceId", "targetDeviceId", "completedAt", "action",
       "status", "message", "activeBackup", "currentVersion", "latestVersion", "updateAvailable",
       "autonomousUpdateReady", "permissionReady", "inaccessibleSources", "configuredSources", "directories",
       "lastContactAt", "lastBackupAt", "lastError"});
  if (!opened) return err(std::move(opened).error());
  const Record& r = *opened;
  FleetResult out;
  std::string fault;
  const bool ok =
      take(r.text("schema"), out.schema, fault) && take(r.text("commandId"), out.command_id, fault) &&
      take(r.text("repositoryId"), out.repository_id, fault) &&
      take(r.text("agentDeviceId"), out.agent_device_id, fault) &&
      take(r.text("targetDeviceId"), out.target_device_id, fault) &&
      take(r.text("completedAt"), out.completed_at, fault) && take(r.text("action"), out.action, fault) &&
      take(r.text("status"), out.status, fault) && take(r.text("message"), out.message, fault) &&
      take(r.boolean("activeBackup"), out.active_backup, fault) &&
      take(r.text("currentVersion"), out.current_version, fault) &&
      take(r.optional_text("latestVersion"), out.latest_version, fault) &&
      take(r.boolean("updateAvailable"), out.update_available, fault) &&
      take(r.boolean("autonomousUpdateReady"), out.autonomous_update_ready, fault) &&
      take(r.boolean("permissionReady"), out.permission_ready, fault) &&
      take(r.text_list("inaccessibleSources", true), out.inaccessible_sources, fault) &&
      take(r.text_list("configuredSources", true), out.configured_sources, fault) &&
      take(r.optional_text("lastContactAt"), out.last_contact_at, fault) &&
      take(r.optional_text("lastBackupAt"), out.last_backup_at, fault) &&
      take(r.optional_text("lastError"), out.last_error, fault);
  if (!ok) return err(std::move(fault));
  if (const json::Json* dirs = r.find("directories")) {
    if (!dirs->is_array()) return err(r.fault("directories", "must be an array of objects"));
    out.directories.reserve(dirs->size());
    for (const json::Json& item : *dirs) {
      auto entry = read_remote_directory_entry(item);
      if (!entry) return err(std::move(entry).error());
      out.directories.push_back(std::move(*entry));
    }
  }
  return out;
}

Result<FleetResult, std::string> parse_fleet_result(std::string_view text) {
  return detail::read_text(text, [](const json::Json& v) { return read_fleet_result(v); });
}

Result<RemoteDirectoryEntry, std::string> parse_remote_directory_entry(std::string_view text) {
  return detail::read_text(text, [](const json::Json& v) { return read_remote_directory_entry(v); });
}

json::Json remote_directory_entry_json(const RemoteDirectoryEntry& entry) {
  json::Json out = json::Json::object();
  out["path"] = entry.path;
  out["name"] = entry.name;
  out["readable"] = entry.readable;
  return out;
}

Result<json::Json, std::string> fleet_result_json(const FleetResult& result) {
  json::Json out = json::Json::object();
  out["schema"] = result.schema;
  out["commandId"] = result.command_id;
  out["repositoryId"] = result.repository_id;
  out["agentDeviceId"] = result.agent_device_id;
  out["targetDeviceId"] = result.target_device_id;
  out["completedAt"] = result.completed_at;
  out["action"] = result.action;
  out["status"] = result.status;
  out["message"] = result.message;
  out["activeBackup"] = result.active_backup;
  out["currentVersion"] = result.current_version;
  out["latestVersion"] = json::nullable(result.latest_version);
  out["updateAvailable"] = result.update_available;
  out["autonomousUpdateReady"] = result.autonomous_update_ready;
  out["permissionReady"] = result.permission_ready;
  out["inaccessibleSources"] = json::array_of(result.inaccessible_sources);
  out["configuredSources"] = json::array_of(result.configured_sources);
  out["directories"] = json::array_of(result.directories, remote_directory_entry_json);
  out["lastContactAt"] = json::nullable(result.last_contact_at);
  out["lastBackupAt"] = json::nullable(result.last_backup_at);
  out["lastError"] = json::nullable(result.last_error);
  if (!detail::all_texts_utf8(out)) return err(std::string("fleet result holds text that is not valid UTF-8"));
  return out;
}

Result<std::string, std::string> write_fleet_result_compact(const FleetResult& result) {
  return checked(fleet_result_json(result), false);
}

Result<std::string, std::string> write_fleet_result_indented(const FleetResult& result) {
  return checked(fleet_result_json(result), true);
}

namespace {
Result<json::Json, std::string> checked_entry(const RemoteDirectoryEntry& entry) {
  json::Json out = remote_directory_entry_json(entry);
  if (!detail::all_texts_utf8(out)) return err(std::string("directory entry holds text that is not valid UTF-8"));
  return out;
}
}  // namespace

Result<std::string, std::string> write_remote_directory_entry_compact(const RemoteDirectoryEntry& entry) {
  return checked(checked_entry(entry), false);
}

Result<std::string, std::string> write_remote_directory_entry_indented(const RemoteDirectoryEntry& entry) {
  return checked(checked_entry(entry), true);
}

}  // namespace vyr::relay
