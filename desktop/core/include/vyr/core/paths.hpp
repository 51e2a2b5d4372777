#pragma once
// Folders chosen by the user: resolving them and keeping them apart.
//
// Every command that takes a folder from the user resolves it first and names
// the folder's role in the failure sentence:
//     auto dir = canonical_directory(text, "backup destination");
//     if (!dir) return err(dir.error());  // "The selected backup destination is not a folder."
#include <filesystem>
#include <string>
#include <string_view>

#include "vyr/common/result.hpp"

namespace vyr::core {

// The canonical absolute path (links, "." and ".." resolved; a relative text
// is taken from the working directory) of an existing directory. Errors:
// "The selected <role> is no longer available." when it cannot be resolved,
// "The selected <role> is not a folder." when it is something else.
Result<std::filesystem::path, std::string> canonical_directory(std::string_view path, std::string_view role);

// True when the two paths name the same folder or one lies inside the other,
// component by component (so /a overlaps /a/b and /a/ but not /ab). Purely
// textual: nothing is read from the file system and ".." is not resolved.
bool paths_overlap(std::string_view a, std::string_view b);

// Nothing when `folder` (resolved) is on a file system that stores files;
// else "Vyr cannot protect <folder> because it lies on a kernel file system
// whose contents the operating system generates rather than stores." The
// kernel's pseudo file systems (proc, sysfs, cgroup, debugfs and their kind
// on Linux, devfs on macOS) are told by the file system's type, not by the
// path, so a bind mount or a link into one is refused too: the engine would
// read their endless files without end.
Status refuse_kernel_filesystem(const std::filesystem::path& folder);

// Whether a folder about to be used holds anything: false when it is empty
// or does not exist, true when it has a first entry; the errno value when it
// cannot be listed (a file in its place) or its first entry cannot be read.
Result<bool, int> folder_has_entries(const std::filesystem::path& folder);

// A path as stored and shown: its bytes as UTF-8, invalid sequences replaced
// by U+FFFD.
std::string path_text(const std::filesystem::path& path);

}  // namespace vyr::core
