#pragma once
// Restoring committed recovery points into a folder, entry by entry: a few
// files are written at once, each writer holding one chunk in memory at a
// time, and put in place in manifest order.
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/common/result.hpp"
#include "vyr/repository/keys.hpp"
#include "vyr/repository/manifest.hpp"
#include "vyr/repository/repository_error.hpp"

namespace vyr::repository {

class TargetRepository;

struct RestoreSummary {
  std::string commit_id;
  std::uint64_t files = 0;        // files written
  std::uint64_t directories = 0;  // directory entries created
  std::uint64_t bytes = 0;        // plaintext bytes written

  bool operator==(const RestoreSummary&) const = default;
};

// A relative path of plain names: "/"-separated, empty and inner "." parts
// ignored, never absolute, no leading "." part and no ".." part.
bool is_safe_entry_path(std::string_view path);

// The plain names of a path that meets the rule above (empty and inner "."
// parts dropped); nothing when it breaks it.
std::optional<std::vector<std::string_view>> entry_path_names(std::string_view path);

// Creates the destination when it is missing; otherwise it must be an empty
// folder itself (not a link to one): else UnsafeRestorePath.
Result<void, RemoteRepositoryError> prepare_restore_root(const std::filesystem::path& destination);

// A folder's mode, applied only once everything inside it is written, so
// that a read-only folder does not block its own contents.
struct PendingDirectoryMode {
  std::string relative_path;  // below the destination
  mode_t mode;
};

// Restores one entry below `destination` (under its whole relative path).
// Everything below the destination is reached from one opened folder without
// following links, so a link planted inside it is never followed. A
// directory's mode is appended to `directory_modes` instead of applied.
Result<void, RemoteRepositoryError> restore_manifest_entry(
    const TargetRepository& repository, const ManifestEntry& entry, const RepositoryKeys& keys,
    const std::filesystem::path& destination, RestoreSummary& summary,
    std::vector<PendingDirectoryMode>& directory_modes);

// Applies the deferred modes below `destination`, deepest folder first.
Result<void, RemoteRepositoryError> apply_directory_modes(
    const std::filesystem::path& destination, const std::vector<PendingDirectoryMode>& directory_modes);

}  // namespace vyr::repository
