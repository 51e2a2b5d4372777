#include "vyr/core/verification.hpp"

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
    out.stats = KopiaVerifyStats{files->get<std::uint64_t>(), bytes->get<std::uint64_t>()};
  }
  if (auto it = parsed->find("errorCount"); it != parsed->end() && !it->is_null()) {
    if (!json::is_unsigned(*it)) return std::nullopt;
    out.error_count = it->get<std::uint64_t>();
  }
  return out;
}

}  // namespace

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
  }

  std::uint64_t files = 0;
  std::uint64_t bytes = 0;
  std::uint64_t errors = 0;
  for (const auto& id : selected) {
    if (state.cancelled()) return err(std::string(sentences::kJobCancelled));
    auto out = run_kopia_keeping_output(state, {"snapshot", "verify", id, "--verify-files-percent=100", "--json"});
    std::optional<KopiaVerifyLine> found;
    if (out) {
      auto result = parse_verify_output(*out);
      if (!result) return err(std::move(result.error()));
      found = *result;
    } else {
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
