/*
 * Tests an entry against each pattern in turn until one matches, using the bare name or the whole
 * relative path.
 */
#include "ignore.hpp"

#include <fnmatch.h>

namespace kopia_fake {

bool is_ignored(const std::vector<std::string>& patterns, const std::string& relative,
                bool is_directory) {
  // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole string is the name.
  std::string name = relative.substr(relative.rfind('/') + 1);
  for (std::string p : patterns) {
    if (p.empty() || p[0] == '#') continue;
    bool dir_only = false;
    while (p.size() > 1 && p.back() == '/') {
      p.pop_back();
      dir_only = true;
    }
    if (dir_only && !is_directory) continue;
    bool anchored = p.find('/') != std::string::npos;
    if (anchored) {
      if (p[0] == '/') p.erase(0, 1);
      if (::fnmatch(p.c_str(), relative.c_str(), FNM_PATHNAME | FNM_PERIOD) == 0) return true;
    } else if (::fnmatch(p.c_str(), name.c_str(), FNM_PERIOD) == 0) {
      return true;
    }
  }
  return false;
}

}  // namespace kopia_fake
