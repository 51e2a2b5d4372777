#include "commit_manifest.hpp"

#include <algorithm>
#include <variant>
#include <vector>

#include "vyr/common/sha256.hpp"
#include "vyr/repository/protected_object.hpp"
#include "vyr/repository/target_repository.hpp"

namespace vyr::repository::detail {
namespace {

RemoteRepositoryError repository_error(ManifestSetError e) {
  if (auto* repo = std::get_if<RemoteRepositoryError>(&e)) return std::move(*repo);
  return RemoteRepositoryError::object(std::get<RemoteObjectError>(e));
}

// Which listed identifiers the manifest has used so far, and whether it
// used one the list lacks.
class UsedObjects {
 public:
  explicit UsedObjects(const CommitObjects& commit) : commit_(commit), used_(commit.ids.size(), false) {}

  void use(const ContentId& id) {
    if (auto at = commit_.find(id)) {
      used_[*at] = true;
    } else {
      unlisted_ = true;
    }
  }

  // The list names exactly the objects used.
  bool exact() const {
    return !unlisted_ && !commit_.other_text && std::all_of(used_.begin(), used_.end(), [](bool u) { return u; });
  }

 private:
  const CommitObjects& commit_;
  std::vector<bool> used_;
  bool unlisted_ = false;
};

}  // namespace

Result<ManifestSetReader, RemoteRepositoryError> open_commit_entries(const TargetRepository& repository,
                                                                     const RepositoryKeys& keys,
                                                                     const TargetCommit& record,
                                                                     ManifestSetReader::Listed listed) {
  auto bytes = repository.read_object_bytes(record.manifest_id);
  if (!bytes) return err(std::move(bytes).error());
  if (sha256_hex(*bytes) != record.manifest_sha256) return err(RemoteRepositoryError::digest_mismatch());
  auto root = ProtectedObject::decode(*bytes);
  if (!root) return err(RemoteRepositoryError::object(root.error()));
  // The digest ties the file to the commit; the header must also name the
  // identifier the commit reads it by.
  if (root->content_id.to_text() != record.manifest_id) return err(RemoteRepositoryError::invalid_identifier());
  auto reader = ManifestSetReader::open(keys, *root, std::move(listed), [&repository](std::string_view id) {
    return repository.read_object_bytes(id);
  });
  if (!reader) return err(repository_error(std::move(reader).error()));
  return std::move(*reader);
}

Result<bool, RemoteRepositoryError> next_entry(ManifestSetReader& reader, ManifestEntry& entry) {
  auto more = reader.next(entry);
  if (!more) return err(repository_error(std::move(more).error()));
  return *more;
}

Result<SnapshotManifest, RemoteRepositoryError> check_commit_manifest(
    const TargetRepository& repository, const RepositoryKeys& keys, const CommitObjects& commit,
    const std::function<void(const ManifestEntry&)>& visit) {
  auto reader = open_commit_entries(repository, keys, commit.record,
                                    [&commit](const ContentId& id) { return commit.lists(id); });
  if (!reader) return err(std::move(reader).error());
  UsedObjects used(commit);
  used.use(reader->root_id());
  for (const ContentId& id : reader->segment_ids()) used.use(id);
  ManifestEntry entry;
  while (true) {
    auto more = next_entry(*reader, entry);
    if (!more) return err(std::move(more).error());
    if (!*more) break;
    for (const ManifestChunk& chunk : entry.chunks) used.use(chunk.content_id);
    visit(entry);
  }
  // The commit must list exactly the objects its manifest uses: no more, no
  // fewer. Only a lowercase text names a used object, so any other is
  // listed unused.
  if (!used.exact()) return err(RemoteRepositoryError::invalid_commit());
  return reader->header();
}

}  // namespace vyr::repository::detail
