#pragma once
// Where the receiver keeps its state files: the user's Application Support
// folder joined with the receiver identifier (a setting of the build).
#include <filesystem>
#include <string_view>

#include "vyr/common/result.hpp"
#include "vyr/repository/target_error.hpp"

namespace vyr::repository::config {

// The receiver's reverse-DNS identifier (launch-agent label, state folder).
std::string_view receiver_identifier();

// HOME + "Library/Application Support/" + the receiver identifier; nothing is
// created. "VYR could not locate the user profile" when HOME is unset or empty.
Result<std::filesystem::path, TargetError> default_state_directory();

}  // namespace vyr::repository::config
