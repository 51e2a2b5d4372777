#include "vyr/state/state_directory.hpp"

#include <string>

#include "vyr/platform/folders.hpp"

#ifndef VYR_RECEIVER_IDENTIFIER
#error "VYR_RECEIVER_IDENTIFIER must be set by the build"
#endif

namespace vyr::state::config {

std::string_view receiver_identifier() { return VYR_RECEIVER_IDENTIFIER; }

Result<std::filesystem::path, TargetError> default_state_directory() {
  auto data = vyr::platform::user_data_directory();
  if (!data) return err(TargetError::configuration("VYR could not locate the user profile"));
  return *data / std::string(receiver_identifier());
}

}  // namespace vyr::state::config
