// The diagnostics and the device manifest: one JSON object each, built as a
// value whose keys sort at every level, for support and for an inventory.
#include <filesystem>
#include <string>
#include <system_error>
#include <vector>

#include "export_file.hpp"
#include "export_common.hpp"
#include "vyr/common/json.hpp"
#include "vyr/copies/exports.hpp"
#include "vyr/core/engine.hpp"
#include "vyr/core/health.hpp"
#include "vyr/core/paths.hpp"
#include "vyr/core/snapshots.hpp"

namespace vyr::copies {
namespace {

using json::SortedJson;

// Missing, not a folder, or not examinable all count.
std::uint64_t unavailable_source_count(const std::vector<std::string>& sources) {
  std::uint64_t count = 0;
  for (const auto& source : sources) {
    std::error_code ec;
    if (!std::filesystem::is_directory(source, ec)) ++count;
  }
  return count;
}

SortedJson diagnostics_value(const core::AppConfig& config, const core::EngineStatus& engine,
                             const std::vector<core::SnapshotRecord>& snapshots, std::uint64_t unavailable,
                             const core::SecurityStatus& security, const std::string& generated) {
  SortedJson checks = SortedJson::object();
  checks["cloudReplicaConfigured"] = config.cloud_replica.has_value();
  checks["configuredSourceCount"] = static_cast<std::uint64_t>(config.sources.size());
  checks["latestRecoveryPointVerified"] = core::verification_covers_sources(config, snapshots);
  checks["primaryRepositoryConnected"] = config.repository_path.has_value();
  checks["recoveryPointCount"] = static_cast<std::uint64_t>(snapshots.size());
  checks["scheduleEnabled"] = config.schedule.enabled;
  checks["secondaryRepositoryConnected"] = config.secondary_repository_path.has_value();
  checks["unavailableSourceCount"] = unavailable;

  SortedJson d = SortedJson::object();
  d["applicationVersion"] = detail::kApplicationVersion;
  d["checks"] = std::move(checks);
  d["engine"] = core::value_form(engine);
  d["generatedAt"] = generated;
  d["privacy"] = "No paths, filenames, repository object identifiers, payload content, or credentials are included.";
  d["schemaVersion"] = "1.0";
  d["security"] = core::value_form(security);
  return d;
}

SortedJson manifest_value(const core::AppConfig& config, const std::vector<core::SnapshotRecord>& snapshots,
                          const std::string& generated) {
  SortedJson evidence = SortedJson::object();
  evidence["cloudReplicaConfigured"] = config.cloud_replica.has_value();
  evidence["latestRecoveryPointAt"] = snapshots.empty() ? SortedJson(nullptr) : SortedJson(snapshots.front().end_time);
  evidence["latestVerification"] =
      config.last_verification ? core::value_form(*config.last_verification) : SortedJson(nullptr);
  evidence["localRepositoryCount"] = detail::local_repository_count(config);
  evidence["recoveryPointCount"] = static_cast<std::uint64_t>(snapshots.size());
  evidence["sourceCount"] = static_cast<std::uint64_t>(config.sources.size());

  // The exclusion patterns go in verbatim: an inventory compares the policy
  // itself, and a pattern names no file of this device.
  SortedJson policy = SortedJson::object();
  policy["exclusions"] = SortedJson(config.exclusions);
  policy["retention"] = core::value_form(config.retention);
  policy["schedule"] = core::value_form(config.schedule);

  SortedJson m = SortedJson::object();
  m["device"] = core::value_form(config.business);
  m["evidence"] = std::move(evidence);
  m["generatedAt"] = generated;
  m["policy"] = std::move(policy);
  m["privacy"] = "This manifest contains no source paths, repository paths, filenames, payload content, or credentials.";
  m["schemaVersion"] = "1.0";
  return m;
}

}  // namespace

Result<std::string, std::string> export_diagnostics(core::AppState& state, const std::string& destination) {
  auto permit = state.operation_lock.acquire();
  auto in = detail::export_inputs(state, destination, "diagnostics destination");
  if (!in) return err(std::move(in.error()));
  const core::AppConfig& config = in->config;
  const core::EngineStatus engine = core::engine_status(state);
  std::vector<core::SnapshotRecord> snapshots;
  // A missing engine is a finding of the diagnostics, not a failure: the
  // list is then simply not taken.
  if (engine.available && config.repository_path) {
    auto listed = core::list_snapshots_internal(state, permit);
    if (!listed) return err(std::move(listed.error()));
    snapshots = std::move(*listed);
  }
  const std::uint64_t unavailable = unavailable_source_count(config.sources);
  const core::SecurityStatus security = core::security_status(state, config);
  const SortedJson value = diagnostics_value(config, engine, snapshots, unavailable, security,
                                             time::format_desktop(state.clock.now()));
  const auto text = json::exact_file_form(value);
  if (!text) return err("Vyr could not prepare diagnostics.");
  const std::string name = detail::export_file_name(state.clock, "Vyr Diagnostics", ".json");
  return detail::write_export(in->folder, name, *text, "Vyr could not save diagnostics: ");
}

Result<std::string, std::string> export_device_manifest(core::AppState& state, const std::string& destination) {
  auto permit = state.operation_lock.acquire();
  auto in = detail::export_inputs(state, destination, "manifest destination");
  if (!in) return err(std::move(in.error()));
  const core::AppConfig& config = in->config;
  auto snapshots = detail::recovery_points(state, permit, config);
  if (!snapshots) return err(std::move(snapshots.error()));
  const SortedJson value = manifest_value(config, *snapshots, time::format_desktop(state.clock.now()));
  const auto text = json::exact_file_form(value);
  if (!text) return err("Vyr could not prepare the device manifest.");
  const std::string name = detail::export_file_name(state.clock, "Vyr Device Manifest", ".json");
  return detail::write_export(in->folder, name, *text, "Vyr could not save the device manifest: ");
}

}  // namespace vyr::copies
