#include "vyr/core/state_file.hpp"

#include <sys/stat.h>

#include "vyr/common/files.hpp"
#include "vyr/common/text.hpp"

namespace vyr::core {
namespace {

constexpr std::string_view kLegacyMessage = "Snapshot and requested verification completed";

// Rewrites the one legacy completion text; true when anything changed.
bool rewrite_legacy_activity(AppConfig& config) {
  bool changed = false;
  for (auto& job : config.activity) {
    if (job.status == "completed" && job.message == kLegacyMessage) {
      job.message = completion_text(job.trigger);
      changed = true;
    }
  }
  return changed;
}

}  // namespace

std::string completion_text(std::string_view trigger) {
  if (trigger == "manual") return "Snapshot and requested replica synchronization completed";
  if (trigger == "manual-verification") return "Latest recovery points for all protected folders verified";
  if (trigger == "scheduled") return "Scheduled snapshot and requested follow-up checks completed";
  return "Protection operation completed";
}

Result<AppConfig, std::string> load_config(const std::filesystem::path& path) {
  // Anything that stops the lookup (no file, an unsearchable folder, a
  // dangling link) means a first start.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return AppConfig::defaults();

  auto text = files::read_whole(path);
  if (!text) return err("Vyr could not read its local state: " + text.error());
  if (!text::is_valid_utf8(*text)) {
    return err(std::string("Vyr could not read its local state: stream did not contain valid UTF-8"));
  }

  auto config = parse_config(*text);
  if (!config) return err("Vyr's local state is not valid: " + config.error());

  if (rewrite_legacy_activity(*config)) {
    if (auto saved = save_config_path(path, *config); !saved) return err(std::move(saved.error()));
  }
  return std::move(*config);
}

Result<void, SaveError> save_config_file(const std::filesystem::path& path, const AppConfig& config) {
  std::string text;
  try {
    text = file_form(config);
  } catch (const std::exception& e) {
    return err(SaveError{std::string("Vyr could not prepare its local state: ") + e.what(), false});
  }

  // Writers killed mid-save (a crash, a forced quit) leave their temporary
  // files; nothing else would ever remove them.
  files::remove_orphaned_temporaries(path);
  files::WriteOptions options;
  options.durable = true;  // an empty state.json after a power cut would stop the next start
  auto written = files::write_private_atomic(path, text, options);
  if (written) return {};

  const auto& e = written.error();
  switch (e.step) {
    case files::WriteStep::secure:
      return err(SaveError{"Vyr could not secure its local state: " + e.system_message, false});
    case files::WriteStep::rename:
      return err(SaveError{"Vyr could not finish saving its local state: " + e.system_message, false});
    case files::WriteStep::sync_folder:
      return err(SaveError{"Vyr could not finish saving its local state: " + e.system_message, true});
    case files::WriteStep::create:
    case files::WriteStep::sync:
      break;
  }
  return err(SaveError{"Vyr could not save its local state: " + e.system_message, false});
}

Status save_config_path(const std::filesystem::path& path, const AppConfig& config) {
  auto saved = save_config_file(path, config);
  if (!saved) return err(std::move(saved.error().sentence));
  return ok_status();
}

}  // namespace vyr::core
