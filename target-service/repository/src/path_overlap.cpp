/*
 * Tells whether two paths are equal or one contains the other, by comparing their parts from the
 * start, either as written or after resolving both on the file system.
 */
#include "vyr/repository/path_overlap.hpp"

#include <string>
#include <system_error>
#include <vector>

namespace vyr::repository {
namespace fs = std::filesystem;
namespace {

// The path's parts, with empty and "." parts left out (a trailing "/" or an
// inner "." does not make two paths differ).
std::vector<std::string> parts_of(const fs::path& path) {
  std::vector<std::string> out;
  for (const fs::path& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

// Compares whole parts, so /a/b is a prefix of /a/b/c but not of /a/bc; an empty prefix matches
// every path.
bool starts_with_parts(const std::vector<std::string>& path,
                       const std::vector<std::string>& prefix) {
  if (prefix.size() > path.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (path[i] != prefix[i]) return false;
  }
  return true;
}

}  // namespace

bool paths_overlap(const fs::path& a, const fs::path& b) {
  const auto pa = parts_of(a);
  const auto pb = parts_of(b);
  return starts_with_parts(pa, pb) || starts_with_parts(pb, pa);
}

bool paths_overlap_resolved(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2;
  // Symbolic links are followed in the part that exists; the rest may be missing.
  fs::path ra = fs::weakly_canonical(fs::absolute(a, ec1), ec1);
  fs::path rb = fs::weakly_canonical(fs::absolute(b, ec2), ec2);
  // A path that fails to resolve counts as overlapping.
  if (ec1 || ec2) return true;
  return paths_overlap(ra, rb);
}

}  // namespace vyr::repository
