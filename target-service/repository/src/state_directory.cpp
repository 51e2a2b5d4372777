/*
 * Builds the default state folder from HOME and the identifier set at build time; an unset or
 * empty HOME gives a configuration error, since joining onto an empty path would yield a relative
 * folder.
 */
#include "vyr/repository/state_directory.hpp"

#include <cstdlib>
#include <string>

#ifndef VYR_RECEIVER_IDENTIFIER
#error "VYR_RECEIVER_IDENTIFIER must be set by the build"
#endif

namespace vyr::repository::config {

std::string_view receiver_identifier() { return VYR_RECEIVER_IDENTIFIER; }

Result<std::filesystem::path, TargetError> default_state_directory() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') {
    return err(TargetError::configuration("VYR could not locate the user profile"));
  }
  return std::filesystem::path(home) / "Library/Application Support" /
         std::string(receiver_identifier());
}

}  // namespace vyr::repository::config
