#pragma once
// Whether two folders overlap: the same folder, or one inside the other. A
// copy or a restore into a folder that overlaps the repository would write
// into what it reads, or bury the repository in its own output.
#include <filesystem>

namespace vyr::repository {

// Compared part by part as written; empty and "." parts do not count.
bool paths_overlap(const std::filesystem::path& a, const std::filesystem::path& b);

// The same after making both absolute and resolving links and ".." as far as
// the paths exist. True when either cannot be resolved (cannot tell: refuse).
bool paths_overlap_resolved(const std::filesystem::path& a, const std::filesystem::path& b);

}  // namespace vyr::repository
