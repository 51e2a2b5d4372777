#include "vyr/core/verification.hpp"

#include <climits>
#include <limits>
#include <vector>

#include "vyr/common/json.hpp"
#include "vyr/common/text.hpp"
#include "vyr/core/engine.hpp"
#include "vyr/core/jobs.hpp"
#include "vyr/core/paths.hpp"
#include "vyr/core/sentences.hpp"
#include "vyr/core/snapshots.hpp"

namespace vyr::core {
namespace {

using json::Json;

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return b > std::numeric_limits<std::uint64_t>::max() - a ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

std::string_view trim_ascii(std::string_view s) {
  constexpr std::string_view ws = " \t\r\n\f\v";
  const auto first = s.find_first_not_of(ws);
  if (first == std::string_view::npos) return {};
  return s.substr(first, s.find_last_not_of(ws) - first + 1);
}

// Absent or null: none. Anything else must be the member's type.
std::optional<KopiaVerifyLine> read_line(std::string_view line) {
  auto parsed = json::parse_strict(trim_ascii(line));
  if (!parsed || !parsed->is_object()) return std::nullopt;
  KopiaVerifyLine out;
  if (auto it = parsed->find("stats"); it != parsed->end() && !it->is_null()) {
    if (!it->is_object()) return std::nullopt;
    auto files = it->find("readFileCount");
    auto bytes = it->find("readBytes");
    if (files == it->end() || bytes == it->end() || !json::is_unsigned(*files) || !json::is_unsigned(*bytes)) {
      return std::nullopt;
    }
    KopiaVerifyStats stats;
    stats.read_file_count = files->get<std::uint64_t>();
    stats.read_bytes = bytes->get<std::uint64_t>();
    // Optional, but a count when present.
    for (auto [key, slot] : {std::pair{"expectedTotalObjectCount", &stats.expected_object_count},
                             std::pair{"expectedTotalFileCount", &stats.expected_file_count},
                             std::pair{"expectedTotalBytes", &stats.expected_bytes}}) {
      auto member = it->find(key);
      if (member == it->end() || member->is_null()) continue;
      if (!json::is_unsigned(*member)) return std::nullopt;
      *slot = member->get<std::uint64_t>();
    }
    out.stats = stats;
  }
  if (auto it = parsed->find("errorCount"); it != parsed->end() && !it->is_null()) {
    if (!json::is_unsigned(*it)) return std::nullopt;
    out.error_count = it->get<std::uint64_t>();
  }
  return out;
}

std::uint64_t saturating_multiply(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// Whether the recovery point is missing from a list read now; false when the
// list cannot be read (the engine's own answer then stands).
bool point_gone(AppState& state, const OperationPermit& permit, const std::string& id) {
  auto list = list_snapshots_internal(state, permit);
  return list && find_snapshot(*list, id) == nullptr;
}

}  // namespace

std::optional<std::string> unproven_verification(const KopiaVerifyStats& stats, const std::string& folder) {
  if (!stats.expected_file_count || !stats.expected_bytes) return std::nullopt;
  const std::uint64_t files = *stats.expected_file_count;
  const std::uint64_t bytes = *stats.expected_bytes;
  if ((files > 0 && stats.read_file_count == 0) || (bytes > 0 && stats.read_bytes == 0)) {
    return "The backup engine read nothing back from the recovery point of " + folder +
           ", so Vyr did not mark it recoverable.";
  }
  const std::string contradicts = "The backup engine reported reading more from the recovery point of " + folder +
                                  " than it holds, so Vyr did not mark it recoverable.";
  // All 0: a root without a summary, which gives nothing to hold the counts
  // to.
  if (stats.expected_object_count.value_or(0) == 0 && files == 0 && bytes == 0) return std::nullopt;
  // The objects are the files, at least one folder (the root) and the links;
  // without their count no link is allowed for.
  std::uint64_t links = 0;
  if (stats.expected_object_count) {
    if (*stats.expected_object_count <= files) return contradicts;
    links = *stats.expected_object_count - files - 1;
  }
  if (stats.read_file_count > saturating_add(files, links) ||
      stats.read_bytes > saturating_add(bytes, saturating_multiply(links, PATH_MAX))) {
    return contradicts;
  }
  return std::nullopt;
}

Result<KopiaVerifyLine, std::string> parse_verify_output(std::string_view engine_output) {
  const std::string decoded = text::utf8_lossy(engine_output);
  if (auto line = text::last_useful_line(decoded, read_line)) return *line;
  return err("Vyr could not understand the verification result.");
}

Result<VerificationRecord, std::string> verify_latest_internal(AppState& state, const OperationPermit& permit) {
  std::optional<std::string> repository;
  std::vector<std::string> sources;
  {
    auto config = read_config(state);
    if (!config) return err(std::move(config.error()));
    repository = config->repository_path;
    sources = std::move(config->sources);
  }
  if (!repository) return err("Choose and create a backup destination first.");
  if (!canonical_directory(*repository, "backup destination")) {
    return err("The backup drive is not connected. Reconnect it and try again.");
  }
  if (state.cancelled()) return err(std::string(sentences::kJobCancelled));

  auto list = list_snapshots_internal(state, permit);
  if (!list) return err(std::move(list.error()));
  if (list->empty()) return err("Create a backup before running verification.");

  // Every folder must have a recovery point before anything is re-read.
  std::vector<std::string> selected;
  std::vector<const std::string*> selected_folders;
  for (const auto& folder : sources) {
    const SnapshotRecord* newest = nullptr;
    for (const auto& r : *list) {
      if (r.source_path == folder) {
        newest = &r;
        break;
      }
    }
    if (newest == nullptr) {
      return err("Create a backup for every protected folder before running verification. Missing recovery point for " +
                 folder + ".");
    }
    selected.push_back(newest->id);
    selected_folders.push_back(&folder);
  }

  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t errors = 0;
  for (std::size_t i = 0; i < selected.size(); ++i) {
    const std::string& id = selected[i];
    const std::string& folder = *selected_folders[i];
    if (state.cancelled()) return err(std::string(sentences::kJobCancelled));
    auto out = run_kopia_keeping_output(state, {"snapshot", "verify", id, "--verify-files-percent=100", "--json"});
    std::optional<KopiaVerifyLine> found;
    if (out) {
      auto result = parse_verify_output(*out);
      if (!result) return err(std::move(result.error()));
      found = *result;
    } else {
      // A point removed since the list was read (another machine's
      // retention, a repository maintenance) fails the engine's run with
      // one error, which is no finding about the content.
      if (out.error().output && point_gone(state, permit, id)) {
        return err("The recovery point of " + folder + " was removed from the repository before Vyr could verify it.");
      }
      // The engine exits 1 when it finds content errors and still prints
      // its line; only a line that reports errors stands for the failure.
      if (out.error().output) {
        auto result = parse_verify_output(*out.error().output);
        if (result && result->error_count.value_or(0) > 0) found = *result;
      }
      if (!found) return err(std::move(out.error().sentence));
    }
    const KopiaVerifyLine* result = &*found;
    if (!result->stats) return err("The verification result did not include content evidence.");
    // A run that found errors may have stopped early; its errors decide.
    if (result->error_count.value_or(0) == 0) {
      if (auto unproven = unproven_verification(*result->stats, folder)) return err(std::move(*unproven));
    }
    files = saturating_add(files, result->stats->read_file_count);
    bytes = saturating_add(bytes, result->stats->read_bytes);
    if (result->error_count) errors = saturating_add(errors, *result->error_count);
  }
  if (errors > 0) {
    return err("Verification found " + std::to_string(errors) +
               " content errors. The recovery points are not marked recoverable.");
  }

  // snapshotId is the newest recovery point of the whole list, whichever
  // folder it belongs to (even one no longer protected).
  VerificationRecord record{list->front().id, selected, time::format_desktop(state.clock.now()), files, bytes, 0};
  auto stored = update_config(state, [&](AppConfig& fresh) {
    fresh.last_verification = record;
    return ok_status();
  });
  if (!stored) return err(std::move(stored.error()));
  return record;
}

Result<VerificationRecord, std::string> verify_latest(AppState& state) {
  auto permit = state.operation_lock.acquire();
  auto job = begin_job(state, "manual-verification");
  if (!job) return err(std::move(job.error()));
  if (auto staged = update_active_job(state, *job, "Re-reading every protected folder"); !staged) {
    return err(std::move(staged.error()));
  }
  auto outcome = verify_latest_internal(state, permit);
  Status result;
  if (!outcome) result = err(outcome.error());
  if (auto finished = finish_job(state, *job, result); !finished) return err(std::move(finished.error()));
  return outcome;
}

}  // namespace vyr::core
