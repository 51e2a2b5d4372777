#pragma once
// Ignore rules of a source's policy, in the gitignore manner.
#include <string>
#include <vector>

namespace kopia_fake {

// `relative` is the entry's path below the source root ("a/b.txt").
// A pattern without "/" (apart from a trailing one) matches the entry's name
// at any depth; one with a leading or inner "/" is matched against the whole
// relative path; a trailing "/" limits it to folders. Wildcards as in
// fnmatch(3); "*" never crosses a "/".
bool is_ignored(const std::vector<std::string>& patterns, const std::string& relative,
                bool is_directory);

}  // namespace kopia_fake
