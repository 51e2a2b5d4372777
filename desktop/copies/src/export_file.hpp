#pragma once
// Naming and writing of the evidence exports.
#include <filesystem>
#include <string>
#include <string_view>

#include "vyr/common/result.hpp"
#include "vyr/common/time.hpp"

namespace vyr::copies::detail {

// "<stem> <local time %Y-%m-%d %H-%M-%S><extension>", the time read from
// `clock` now.
std::string export_file_name(const time::Clock& clock, std::string_view stem, std::string_view extension);

// Writes `text` to `folder`/`name` in place, created with the default
// permissions of a new file or overwriting an earlier export; answers the
// path as shown to the user, or `save_sentence` followed by the system's
// description of the failure.
Result<std::string, std::string> write_export(const std::filesystem::path& folder, const std::string& name,
                                              std::string_view text, std::string_view save_sentence);

}  // namespace vyr::copies::detail
