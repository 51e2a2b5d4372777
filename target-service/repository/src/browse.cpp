// Listing recovery points and browsing one folder of one: manifests only, no
// content chunk is read.
#include "vyr/repository/browse.hpp"

#include <algorithm>

#include "commit_manifest.hpp"

#include "vyr/repository/target_repository.hpp"

namespace vyr::repository {

vyr::json::Json RemoteSnapshotSummary::to_json() const {
  vyr::json::Json v = vyr::json::Json::object();
  v["commitId"] = commit_id;
  v["createdAt"] = created_at;
  v["files"] = files;
  v["directories"] = directories;
  v["plaintextBytes"] = plaintext_bytes;
  return v;
}

vyr::json::Json RemoteSnapshotEntry::to_json() const {
  vyr::json::Json v = vyr::json::Json::object();
  v["relativePath"] = relative_path;
  v["name"] = name;
  v["kind"] = kind;
  v["plaintextBytes"] = plaintext_bytes;
  v["modifiedUnixNanos"] = modified_unix_nanos;
  return v;
}

Result<std::vector<RemoteSnapshotSummary>, RemoteRepositoryError>
TargetRepository::snapshot_summaries(const RepositoryKeys& keys) const {
  auto listed = commits();
  if (!listed) return err(std::move(listed).error());
  std::vector<RemoteSnapshotSummary> out;
  out.reserve(listed->size());
  for (const TargetCommit& commit : *listed) {
    RemoteSnapshotSummary s;
    s.commit_id = commit.commit_id;
    bool overflow = false;
    auto header = detail::check_commit_manifest(*this, keys, commit_objects(commit), [&](const ManifestEntry& entry) {
      if (entry.kind == ManifestEntryKind::Directory) {
        ++s.directories;
        return;
      }
      ++s.files;
      overflow = overflow || __builtin_add_overflow(s.plaintext_bytes, entry.plaintext_length, &s.plaintext_bytes);
    });
    if (!header) return err(std::move(header).error());
    if (overflow) return err(RemoteRepositoryError::invalid_commit());
    s.created_at = header->created_at;
    out.push_back(std::move(s));
  }
  return out;
}

Result<std::vector<RemoteSnapshotEntry>, RemoteRepositoryError> TargetRepository::snapshot_entries(
    std::string_view commit_id, std::string_view folder, const RepositoryKeys& keys) const {
  if (!folder.empty() && !is_safe_entry_path(folder)) {
    return err(RemoteRepositoryError::unsafe_restore_path());
  }
  auto commit = read_commit_objects(commit_id);
  if (!commit) return err(std::move(commit).error());

  // The text as passed: "a/" or "a/./b" match nothing. Only the folder's
  // own children are kept of the manifest, read entry by entry.
  const std::string prefix = folder.empty() ? std::string() : std::string(folder) + "/";
  std::vector<RemoteSnapshotEntry> out;
  auto checked = detail::check_commit_manifest(*this, keys, *commit, [&](const ManifestEntry& entry) {
    std::string_view path = entry.relative_path;
    if (path.size() <= prefix.size() || path.substr(0, prefix.size()) != prefix) return;
    std::string_view rest = path.substr(prefix.size());
    if (rest.find('/') != std::string_view::npos) return;
    RemoteSnapshotEntry e;
    e.relative_path = entry.relative_path;
    e.name = rest;
    e.kind = entry.kind == ManifestEntryKind::Directory ? "directory" : "file";
    e.plaintext_bytes = entry.plaintext_length;
    e.modified_unix_nanos = entry.modified_unix_nanos;
    out.push_back(std::move(e));
  });
  if (!checked) return err(std::move(checked).error());
  std::stable_sort(out.begin(), out.end(),
                   [](const RemoteSnapshotEntry& a, const RemoteSnapshotEntry& b) {
                     const bool a_dir = a.kind == "directory";
                     const bool b_dir = b.kind == "directory";
                     if (a_dir != b_dir) return a_dir;
                     return a.name < b.name;
                   });
  return out;
}

}  // namespace vyr::repository
