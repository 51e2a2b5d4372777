#pragma once
// The protected folders: adding, removing and the suggested folders.
//
// add_source and remove_source are direct commands: they take no operation
// lock and never run the engine, so they may run while a job does. Each
// applies its change to a fresh copy of the configuration (update_config) and
// answers the list after the change.
#include <string>
#include <vector>

#include "vyr/common/json.hpp"
#include "vyr/common/result.hpp"
#include "vyr/core/app_state.hpp"
#include "vyr/core/config.hpp"

namespace vyr::core {

// Resolves `source` (role "protected folder"), refuses a folder that overlaps
// the repository, and stores it once, the list sorted by bytes. The state file
// is rewritten also when the folder was already there.
Result<std::vector<std::string>, std::string> add_source(AppState& state, const std::string& source);

// Drops every entry equal to `source` as given (no resolution, so a folder
// gone from disk can still be removed). The state file is always rewritten.
Result<std::vector<std::string>, std::string> remove_source(AppState& state, const std::string& source);

struct SourceSuggestion {
  std::string label;  // "Documents", "Desktop", "Pictures"
  std::string path;   // home folder joined with the label, not resolved
  bool available = false;
  bool selected = false;

  bool operator==(const SourceSuggestion&) const = default;
};

json::Json to_json(const SourceSuggestion& v);  // keys: label, path, available, selected

// Documents, Desktop and Pictures in the home folder ($HOME, else the
// password database); empty when the home folder cannot be told.
std::vector<SourceSuggestion> source_suggestions(const AppConfig& config);

}  // namespace vyr::core
