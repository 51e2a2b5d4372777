// The recovery report and the recovery kit: Markdown for people, filled
// from counts, times and two schedule words, never from a path.
#include <string>
#include <vector>

#include "export_file.hpp"
#include "export_common.hpp"
#include "vyr/copies/exports.hpp"
#include "vyr/core/paths.hpp"
#include "vyr/core/snapshots.hpp"
#include "vyr/platform/secret_store.hpp"

namespace vyr::copies {
namespace {

// Lines joined with a line feed after each, the last one included.
std::string markdown(std::initializer_list<std::string> lines) {
  std::string text;
  // An empty string in the list becomes a blank line: "# T", "", "x" gives "# T\n\nx\n", which is
  // how the documents below separate headings from text.
  for (const auto& line : lines) {
    text += line;
    text += '\n';
  }
  return text;
}

// Takes the first element of `snapshots` as the latest, so the caller must pass the list newest
// first. The text depends on the arguments alone: the time comes in already formatted, and of the
// protected folders only their count goes in, so no path reaches the report.
std::string report_text(const core::AppConfig& config, const std::vector<core::SnapshotRecord>& snapshots,
                        const std::string& generated) {
  // Null for an empty list; the report then says "none" for the time and 0 for files and bytes.
  // The pointer refers into the caller's vector and is used only while the text is built.
  const core::SnapshotRecord* latest = snapshots.empty() ? nullptr : &snapshots.front();
  // Without a verification the report prints "not verified" and also 0 errors, so the error count
  // has a meaning only beside a verification time.
  const auto& verification = config.last_verification;
  return markdown({
      "# Vyr Recovery Report",
      "",
      "Generated: " + generated,
      "",
      "## Current evidence",
      "",
      "- Protected folders: " + std::to_string(config.sources.size()),
      "- Recovery points: " + std::to_string(snapshots.size()),
      "- Latest snapshot: " + (latest ? latest->end_time : std::string("none")),
      "- Latest protected files: " + std::to_string(latest ? latest->file_count : 0),
      "- Latest protected bytes: " + std::to_string(latest ? latest->total_size : 0),
      "- Latest content verification: " + (verification ? verification->verified_at : std::string("not verified")),
      "- Verification errors: " + std::to_string(verification ? verification->error_count : 0),
      std::string("- Schedule: ") + (config.schedule.enabled ? "enabled" : "paused"),
      "",
      "## Scope",
      "",
      "This report records observed Vyr file-level backup evidence. It does not claim bare-metal, "
      "application-consistent, cloud, signed-release, or disaster-recovery readiness.",
  });
}

// Needs only the configuration: copies appear as a count and the cloud replica as yes or no. The
// closing Scope paragraph promises that no credential, path or file name is inside, so a line
// added here must keep that promise or the paragraph becomes untrue.
std::string kit_text(const core::AppConfig& config, const std::string& generated) {
  return markdown({
      "# Vyr Recovery Kit",
      "",
      "Generated: " + generated,
      "",
      "Device ID: " + config.business.device_id,
      std::string("Application version: ") + detail::kApplicationVersion,
      std::string("Required backup engine: ") + detail::kRequiredEngine,
      "Local repository copies configured: " + std::to_string(detail::local_repository_count(config)),
      std::string("Cloud replica configured: ") + (config.cloud_replica ? "yes" : "no"),
      "",
      "## Keep separately",
      "",
      "Your repository passphrase is intentionally not included. " + detail::store_not_portable_sentence() +
          " Store the passphrase in your organization-approved password manager and test access before relying "
          "on this kit.",
      "",
      "## Recovery order",
      "",
      "1. Preserve every repository copy; do not initialize or overwrite it.",
      std::string("2. Install a trusted Vyr build containing ") + detail::kRequiredEngine +
          " or a repository-compatible newer build.",
      "3. Connect the repository copy using its original passphrase.",
      "4. Browse a recovery point before selecting a new, empty restore destination.",
      "5. Verify restored checksums or application data before declaring recovery complete.",
      "",
      "## Scope",
      "",
      "This kit contains no credential, source path, repository path, filename, payload, or repository object "
      "identifier. It is a recovery procedure, not proof that the passphrase has been preserved.",
  });
}

}  // namespace

Result<std::string, std::string> export_recovery_report(core::AppState& state, const std::string& destination) {
  // Held until the function returns, so the snapshot list is read and the file written under the
  // same lock. The permit is also handed to recovery_points, and so must be acquired before that
  // call.
  auto permit = state.operation_lock.acquire();
  auto in = detail::export_inputs(state, destination, "report destination");
  if (!in) return err(std::move(in.error()));
  const core::AppConfig& config = in->config;
  auto snapshots = detail::recovery_points(state, permit, config);
  // Failing to list the recovery points ends the export before a file is created; the user never
  // gets a report that shows 0 recovery points because of an error.
  if (!snapshots) return err(std::move(snapshots.error()));
  const std::string name = detail::export_file_name(state.clock, "Vyr Recovery Report", ".md");
  // The clock is read a second time here, after the file name took its own reading, so the two
  // times can differ slightly.
  const std::string text = report_text(config, *snapshots, time::format_desktop(state.clock.now()));
  return detail::write_export(in->folder, name, text, "Vyr could not save the recovery report: ");
}

// Unlike the report, this takes no operation lock: it lists no recovery points and works from the
// configuration that export_inputs returned, so it need not wait for a running operation.
Result<std::string, std::string> export_recovery_kit(core::AppState& state, const std::string& destination) {
  auto in = detail::export_inputs(state, destination, "recovery-kit destination");
  if (!in) return err(std::move(in.error()));
  const core::AppConfig& config = in->config;
  const std::string name = detail::export_file_name(state.clock, "Vyr Recovery Kit", ".md");
  const std::string text = kit_text(config, time::format_desktop(state.clock.now()));
  return detail::write_export(in->folder, name, text, "Vyr could not save the recovery kit: ");
}

}  // namespace vyr::copies
