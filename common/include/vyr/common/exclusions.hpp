#pragma once
// The exclusion patterns a protected folder starts with, wherever a policy
// is made without any: ".DS_Store", ".Spotlight-V100", ".Trashes",
// ".fseventsd", in that order.
#include <string>
#include <vector>

namespace vyr {

inline std::vector<std::string> default_exclusions() {
  return {".DS_Store", ".Spotlight-V100", ".Trashes", ".fseventsd"};
}

}  // namespace vyr
