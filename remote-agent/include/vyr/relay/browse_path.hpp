#pragma once
// Paths an agent may be asked to browse or protect.
#include <string_view>

namespace vyr::relay {

// At most 4096 bytes, no NUL, absolute, no "." or ".." segment, and "/Users"
// or "/Volumes" or below one of them. Empty segments are allowed.
bool valid_browse_path(std::string_view path);

// A path an agent reports about itself: 1 to 4096 bytes, no NUL, absolute and
// not "/" alone; it may lie anywhere.
bool valid_reported_path(std::string_view path);

}  // namespace vyr::relay
