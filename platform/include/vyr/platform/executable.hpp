#pragma once
// The running program's own file, from which its companion programs and
// resources are found.
#include <filesystem>
#include <string>

#include "vyr/common/result.hpp"

namespace vyr::platform {

// The absolute path of the running executable, links resolved; the error is
// the system's reason.
Result<std::filesystem::path, std::string> executable_path();

}  // namespace vyr::platform
