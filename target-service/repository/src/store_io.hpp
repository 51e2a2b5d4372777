#pragma once
// Small file helpers of the repository store that keep the errno value, so
// that a missing file can be told from other failures.
#include <filesystem>
#include <string>
#include <vector>

#include "vyr/common/result.hpp"

namespace vyr::repository::detail {

// Reads a whole file, following links. The error is an errno value.
Result<std::string, int> read_file(const std::filesystem::path& path);

// Reads a whole file into `buffer`, reusing its memory, and returns the
// file's length; the bytes are buffer[0, length). The error is an errno value.
Result<std::size_t, int> read_file_into(const std::filesystem::path& path, std::vector<char>& buffer);


}  // namespace vyr::repository::detail
