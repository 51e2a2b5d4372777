#pragma once
// state.json on disk. The set-up hook calls load_config once; everything else
// writes through replace_config/update_config (app_state.hpp), which call
// save_config_path. Errors are the user-facing sentences.
#include <filesystem>
#include <string>

#include "vyr/common/result.hpp"
#include "vyr/core/config.hpp"

namespace vyr::core {

// Missing (or unreachable) file: the defaults, nothing written. Otherwise
// reads, parses and applies the legacy activity rewrite (saving once when a
// record changed). Errors: "Vyr could not read its local state: {}",
// "Vyr's local state is not valid: {}", or the rewrite save's sentence.
Result<AppConfig, std::string> load_config(const std::filesystem::path& path);

// A failed save: its sentence, and whether `path` already holds the new
// configuration (the rename landed and only forcing the folder to disk
// failed), so that memory can be kept the same as the file.
struct SaveError {
  std::string sentence;
  bool replaced = false;
};

// Writes the configuration in the file form through a temporary file unique
// to this writer (mode 0600, forced to disk, renamed over `path`; removed
// again when a step before the rename fails). First removes the temporary
// files of writers that no longer run. Memory is not touched. Two saves at
// once never mix their bytes, but which rename lands last is not defined:
// change the live configuration through update_config, which orders them.
Result<void, SaveError> save_config_file(const std::filesystem::path& path, const AppConfig& config);

// save_config_file with the sentence only.
Status save_config_path(const std::filesystem::path& path, const AppConfig& config);

}  // namespace vyr::core
