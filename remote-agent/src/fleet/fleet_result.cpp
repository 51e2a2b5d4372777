#include "vyr/relay/fleet_result.hpp"

#include "json_record.hpp"
#include "vyr/common/time.hpp"
#include "vyr/relay/browse_path.hpp"
#include "vyr/relay/constants.hpp"

namespace vyr::relay {
namespace {

using detail::StrictObject;

constexpr AgentError kResultInvalid{AgentError::Protocol, "VYR fleet result is invalid"};

bool length_within(std::string_view text, std::size_t min, std::size_t max) {
  return text.size() >= min && text.size() <= max;
}

bool valid_entry_name(std::string_view name) {
  return length_within(name, 1, kRemoteEntryNameMaxBytes) && name.find('/') == std::string_view::npos &&
         name.find('\0') == std::string_view::npos;
}

bool is_time(std::string_view text) { return time::parse_rfc3339(text).ok(); }

json::Json optional_text_json(const std::optional<std::string>& text) {
  return text ? json::Json(*text) : json::Json(nullptr);
}

json::Json list_json(const std::vector<std::string>& items) {
  json::Json out = json::Json::array();
  for (const std::string& item : items) out.push_back(item);
  return out;
}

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
  if (!length_within(command_id, kFleetCommandIdMinBytes, kFleetCommandIdMaxBytes) ||
      !command_id.starts_with(kFleetCommandIdPrefix)) {
    return invalid();
  }
  if (!agent_device_id.starts_with(kFleetAgentDeviceIdPrefix)) return invalid();
  if (!is_time(completed_at)) return invalid();
  if (status != "accepted" && status != "completed" && status != "failed") return invalid();
  if (!length_within(message, 1, kFleetResultTextMaxBytes)) return invalid();
  if (!length_within(current_version, 1, kFleetVersionMaxBytes)) return invalid();
  if (latest_version && !length_within(*latest_version, 1, kFleetVersionMaxBytes)) return invalid();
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
  auto reader = StrictObject::open(value, "RemoteDirectoryEntry", {"path", "name", "readable"});
  if (!reader) return err(std::move(reader).error());
  RemoteDirectoryEntry entry;
  auto path = reader->text("path");
  if (!path) return err(std::move(path).error());
  auto name = reader->text("name");
  if (!name) return err(std::move(name).error());
  auto readable = reader->boolean("readable");
  if (!readable) return err(std::move(readable).error());
  entry.path = std::move(*path);
  entry.name = std::move(*name);
  entry.readable = *readable;
  return entry;
}

Result<FleetResult, std::string> read_fleet_result(const json::Json& value) {
  auto opened = StrictObject::open(
      value, "FleetResult",
      {"schema", "commandId", "repositoryId", "agentDeviceId", "targetDeviceId", "completedAt", "action",
       "status", "message", "activeBackup", "currentVersion", "latestVersion", "updateAvailable",
       "autonomousUpdateReady", "permissionReady", "inaccessibleSources", "configuredSources", "directories",
       "lastContactAt", "lastBackupAt", "lastError"});
  if (!opened) return err(std::move(opened).error());
  const StrictObject& r = *opened;
  FleetResult out;
  std::optional<std::string> fault;
  const auto take_text = [&](std::string_view key, std::string& field) {
    if (fault) return;
    auto v = r.text(key);
    if (v) field = std::move(*v); else fault = std::move(v).error();
  };
  const auto take_bool = [&](std::string_view key, bool& field) {
    if (fault) return;
    auto v = r.boolean(key);
    if (v) field = *v; else fault = std::move(v).error();
  };
  const auto take_optional = [&](std::string_view key, std::optional<std::string>& field) {
    if (fault) return;
    auto v = r.optional_text(key);
    if (v) field = std::move(*v); else fault = std::move(v).error();
  };
  const auto take_list = [&](std::string_view key, std::vector<std::string>& field) {
    if (fault) return;
    auto v = r.text_list(key, true);
    if (v) field = std::move(*v); else fault = std::move(v).error();
  };
  take_text("schema", out.schema);
  take_text("commandId", out.command_id);
  take_text("repositoryId", out.repository_id);
  take_text("agentDeviceId", out.agent_device_id);
  take_text("targetDeviceId", out.target_device_id);
  take_text("completedAt", out.completed_at);
  take_text("action", out.action);
  take_text("status", out.status);
  take_text("message", out.message);
  take_bool("activeBackup", out.active_backup);
  take_text("currentVersion", out.current_version);
  take_optional("latestVersion", out.latest_version);
  take_bool("updateAvailable", out.update_available);
  take_bool("autonomousUpdateReady", out.autonomous_update_ready);
  take_bool("permissionReady", out.permission_ready);
  take_list("inaccessibleSources", out.inaccessible_sources);
  take_list("configuredSources", out.configured_sources);
  take_optional("lastContactAt", out.last_contact_at);
  take_optional("lastBackupAt", out.last_backup_at);
  take_optional("lastError", out.last_error);
  if (fault) return err(std::move(*fault));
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
  out["latestVersion"] = optional_text_json(result.latest_version);
  out["updateAvailable"] = result.update_available;
  out["autonomousUpdateReady"] = result.autonomous_update_ready;
  out["permissionReady"] = result.permission_ready;
  out["inaccessibleSources"] = list_json(result.inaccessible_sources);
  out["configuredSources"] = list_json(result.configured_sources);
  out["directories"] = json::Json::array();
  for (const RemoteDirectoryEntry& entry : result.directories) {
    out["directories"].push_back(remote_directory_entry_json(entry));
  }
  out["lastContactAt"] = optional_text_json(result.last_contact_at);
  out["lastBackupAt"] = optional_text_json(result.last_backup_at);
  out["lastError"] = optional_text_json(result.last_error);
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
