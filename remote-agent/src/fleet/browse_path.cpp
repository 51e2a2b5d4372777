#include "vyr/relay/browse_path.hpp"

#include <cstddef>

namespace vyr::relay {
namespace {

constexpr std::size_t kMaxPathBytes = 4096;

bool has_dot_segment(std::string_view path) {
  std::size_t start = 0;
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(start, end - start);
    if (segment == "." || segment == "..") return true;
    start = end + 1;
  }
  return false;
}

bool under(std::string_view path, std::string_view root) {
  return path == root || (path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/');
}

}  // namespace

bool valid_browse_path(std::string_view path) {
  if (path.empty() || path.size() > kMaxPathBytes || path.find('\0') != std::string_view::npos) return false;
  if (path.front() != '/' || has_dot_segment(path)) return false;
  return under(path, "/Users") || under(path, "/Volumes");
}

bool valid_reported_path(std::string_view path) {
  return !path.empty() && path.size() <= kMaxPathBytes && path.find('\0') == std::string_view::npos &&
         path.front() == '/' && path != "/";
}

}  // namespace vyr::relay
