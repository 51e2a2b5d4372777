#pragma once
// Where the receiver keeps its state files: the user's application data
// folder joined with the receiver identifier (a setting of the build).
#include <filesystem>
#include <string_view>

#include "vyr/common/result.hpp"
#include "vyr/state/target_error.hpp"

namespace vyr::state::config {

// The receiver's reverse-DNS identifier (launch-agent label, state folder).
std::string_view receiver_identifier();

// The per-user data folder (the XDG data home on Linux, Application Support
// on macOS) joined with the receiver identifier; nothing is created. "VYR
// could not locate the user profile" when the system names no such folder.
Result<std::filesystem::path, TargetError> default_state_directory();

}  // namespace vyr::state::config
