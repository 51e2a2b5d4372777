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

// Writes the configuration in the file form through a temporary file unique
// to this writer (mode 0600, forced to disk, renamed over `path`; removed
// again when a step fails). Memory is not touched. Two saves at once never
// mix their bytes, but which rename lands last is not defined: change the
// live configuration through update_config, which orders them.
Status save_config_path(const std::filesystem::path& path, const AppConfig& config);

}  // namespace vyr::core
