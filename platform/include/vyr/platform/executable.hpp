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

// Whether the system could start `program` now: a regular file this user may
// execute that begins as a program image or a script does. The error is the
// reason in words.
Status startable_program(const std::filesystem::path& program);

}  // namespace vyr::platform
