#include "vyr/core/sources.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "vyr/core/paths.hpp"
#include "vyr/platform/folders.hpp"

namespace vyr::core {
namespace {

constexpr const char* kOverlapsRepository = "A protected folder and the backup repository cannot contain each other.";

bool existing_directory(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

Result<std::vector<std::string>, std::string> add_source(AppState& state, const std::string& source) {
  auto resolved = canonical_directory(source, "protected folder");
  if (!resolved) return err(std::move(resolved.error()));
  const std::string folder = path_text(*resolved);
  if (auto stored = refuse_kernel_filesystem(*resolved); !stored) return err(std::move(stored.error()));

  auto stored = update_config(state, [&](AppConfig& config) -> Status {
    if (config.repository_path && paths_overlap(folder, *config.repository_path)) return err(kOverlapsRepository);
    if (std::find(config.sources.begin(), config.sources.end(), folder) == config.sources.end()) {
      config.sources.push_back(folder);
      std::stable_sort(config.sources.begin(), config.sources.end());
    }
    return ok_status();
  });
  if (!stored) return err(std::move(stored.error()));
  return std::move(stored->sources);
}

Result<std::vector<std::string>, std::string> remove_source(AppState& state, const std::string& source) {
  auto stored = update_config(state, [&](AppConfig& config) -> Status {
    std::erase(config.sources, source);
    return ok_status();
  });
  if (!stored) return err(std::move(stored.error()));
  return std::move(stored->sources);
}

json::Json to_json(const SourceSuggestion& v) {
  json::Json o = json::Json::object();
  o["label"] = v.label;
  o["path"] = v.path;
  o["available"] = v.available;
  o["selected"] = v.selected;
  return o;
}

std::vector<SourceSuggestion> source_suggestions(const AppConfig& config) {
  const auto home = vyr::platform::home_directory();
  if (!home) return {};
  std::vector<SourceSuggestion> out;
  for (const char* name : {"Documents", "Desktop", "Pictures"}) {
    const std::filesystem::path folder = *home / name;
    SourceSuggestion s;
    s.label = name;
    s.path = path_text(folder);
    s.available = existing_directory(folder);
    s.selected = std::find(config.sources.begin(), config.sources.end(), s.path) != config.sources.end();
    out.push_back(std::move(s));
  }
  return out;
}

}  // namespace vyr::core
