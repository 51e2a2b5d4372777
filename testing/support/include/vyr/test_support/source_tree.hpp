#pragma once
// The source tree, where tests find their reference scripts and fixtures:
// VYR_SOURCE_DIR when ctest sets it, else the tree this build was made from.
#include <cstdlib>
#include <filesystem>

namespace vyr::test_support {

inline std::filesystem::path source_root() {
  const char* dir = std::getenv("VYR_SOURCE_DIR");
  return std::filesystem::path(dir != nullptr && *dir != '\0' ? dir : VYR_SOURCE_ROOT);
}

}  // namespace vyr::test_support
