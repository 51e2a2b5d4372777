#include "vyr/core/compare.hpp"

#include <cstdint>
#include <vector>

#include "vyr/common/text.hpp"
#include "vyr/core/engine.hpp"
#include "vyr/core/snapshots.hpp"

namespace vyr::core {
namespace {

using json::Json;

struct Counter {
  const char* member;
  const char* counter;
  const char* label;
};

constexpr Counter kCounters[] = {
    {"fileEntries", "added", "Added files"},
    {"fileEntries", "removed", "Removed files"},
    {"fileEntries", "modified", "Modified files"},
    {"fileEntries", "sameContentButDifferentMetadata", "File metadata changes"},
    {"directoryEntries", "added", "Added folders"},
    {"directoryEntries", "removed", "Removed folders"},
    {"directoryEntries", "modified", "Modified folders"},
    {"directoryEntries", "sameContentButDifferentMetadata", "Folder metadata changes"},
};

std::uint64_t count_of(const Json& stats, const Counter& c) {
  if (!stats.is_object()) return 0;
  auto member = stats.find(c.member);
  if (member == stats.end() || !member->is_object()) return 0;
  auto value = member->find(c.counter);
  if (value == member->end() || !json::is_unsigned(*value)) return 0;
  return value->get<std::uint64_t>();
}

}  // namespace

Json to_json(const SnapshotComparison& v) {
  Json o = Json::object();
  o["olderSnapshotId"] = v.older_snapshot_id;
  o["newerSnapshotId"] = v.newer_snapshot_id;
  o["summary"] = v.summary;
  return o;
}

std::string summarize_snapshot_diff(std::string_view engine_output) {
  const std::string trimmed = text::trim(text::utf8_lossy(engine_output));
  auto stats = json::parse_strict(trimmed);
  if (!stats) return trimmed;
  std::string summary;
  for (const auto& c : kCounters) {
    const std::uint64_t n = count_of(*stats, c);
    if (n == 0) continue;
    if (!summary.empty()) summary += " \xC2\xB7 ";  // U+00B7 MIDDLE DOT
    summary += std::string(c.label) + ": " + std::to_string(n);
  }
  return summary.empty() ? "No content changes between the latest two recovery points." : summary;
}

Result<SnapshotComparison, std::string> compare_snapshots_internal(AppState& state, const OperationPermit& permit,
                                                                   const std::string& older_snapshot_id,
                                                                   const std::string& newer_snapshot_id) {
  auto list = list_snapshots_internal(state, permit);
  if (!list) return err(std::move(list.error()));
  const SnapshotRecord* older = find_snapshot(*list, older_snapshot_id);
  if (older == nullptr) return err("The older recovery point is no longer available.");
  const SnapshotRecord* newer = find_snapshot(*list, newer_snapshot_id);
  if (newer == nullptr) return err("The newer recovery point is no longer available.");

  auto out = run_kopia(state, {"diff", older->root_object_id, newer->root_object_id, "--stats-only"});
  if (!out) return err(std::move(out.error()));
  std::string summary = summarize_snapshot_diff(*out);
  if (summary.empty()) summary = "No content changes between these recovery points.";
  return SnapshotComparison{older_snapshot_id, newer_snapshot_id, std::move(summary)};
}

Result<SnapshotComparison, std::string> compare_snapshots(AppState& state, const std::string& older_snapshot_id,
                                                          const std::string& newer_snapshot_id) {
  auto permit = state.operation_lock.acquire();
  return compare_snapshots_internal(state, permit, older_snapshot_id, newer_snapshot_id);
}

}  // namespace vyr::core
