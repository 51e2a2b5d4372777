// Publishing a recovery point: commits/<commitId>.json.
#include <sys/stat.h>

#include <cerrno>

#include "vyr/common/file_lock.hpp"
#include "object_access.hpp"
#include "store_io.hpp"
#include "vyr/common/sha256.hpp"
#include "vyr/common/time.hpp"
#include "vyr/repository/target_repository.hpp"

namespace vyr::repository {
namespace {

constexpr std::uint8_t kManifestKind = 2;

// Two publications are of the same recovery point when only the commit time
// differs: the commit queue publishes a point again, with a new time, when
// its acknowledgement was lost, and both programs may publish the same one.
bool same_recovery_point(const TargetCommit& a, const TargetCommit& b) {
  return a.schema == b.schema && a.commit_id == b.commit_id && a.manifest_id == b.manifest_id &&
         a.manifest_sha256 == b.manifest_sha256 && a.object_ids == b.object_ids;
}

}  // namespace

Result<TargetCommit, RemoteRepositoryError> TargetRepository::commit_snapshot(
    std::string_view commit_id, std::string_view manifest_id, std::string_view manifest_sha256,
    const std::vector<std::string>& object_ids, std::string_view committed_at) const {
  if (!is_commit_id(commit_id) || !is_lower_hex64(manifest_id) ||
      !is_lower_hex64(manifest_sha256)) {
    return err(RemoteRepositoryError::invalid_identifier());
  }
  if (!vyr::time::parse_rfc3339(committed_at) || object_ids.size() > kMaxCommitObjects) {
    return err(RemoteRepositoryError::invalid_commit());
  }

  // Nothing is decrypted here (full authentication is the verification's,
  // which the receive cycle runs before it publishes), but every named object
  // must be whole and carry the identifier it is named by, so that a commit
  // is never published over a truncated, grown or swapped file.
  auto manifest = read_object_bytes(manifest_id);
  if (!manifest) return err(std::move(manifest).error());
  if (sha256_hex(*manifest) != manifest_sha256) {
    return err(RemoteRepositoryError::digest_mismatch());
  }
  auto root = detail::ObjectView::decode(std::span<const std::uint8_t>(
      reinterpret_cast<const std::uint8_t*>(manifest->data()), manifest->size()));
  if (!root) return err(RemoteRepositoryError::object(root.error()));
  if (root->content_id.to_text() != manifest_id) return err(RemoteRepositoryError::invalid_identifier());
  if (root->kind != kManifestKind) return err(RemoteRepositoryError::invalid_commit());

  for (const std::string& id : object_ids) {
    if (!is_lower_hex64(id)) return err(RemoteRepositoryError::invalid_identifier());
    auto header = detail::read_object_header(*this, id);
    if (!header) return err(std::move(header).error());
  }
  const std::vector<std::string_view> ids = distinct_object_ids(object_ids, manifest_id);

  TargetCommit commit;
  commit.schema = kTargetCommitSchema;
  commit.commit_id = commit_id;
  commit.manifest_id = manifest_id;
  commit.manifest_sha256 = manifest_sha256;
  commit.object_ids.assign(ids.begin(), ids.end());
  commit.committed_at = committed_at;
  auto text = serialize_commit(commit);
  if (!text) return err(std::move(text).error());

  auto path = commit_path(commit_id);
  if (!path) return err(std::move(path).error());

  // The check of an existing file and the rename must not interleave with
  // another writer's, or a different recovery point could slip in between.
  auto writing = detail::hold_store_lock(root_);
  if (!writing) return err(std::move(writing).error());
  auto lock = vyr::files::FileLock::acquire(root_ / ".commit.lock");
  if (!lock) return err(RemoteRepositoryError::io_errno(lock.error()));

  // A published identifier never changes its recovery point. A file there
  // that is no valid commit of this identifier (damaged, or copied from
  // another) publishes nothing and is replaced.
  auto existing = read_commit(commit_id);
  if (existing) {
    if (!same_recovery_point(*existing, commit)) return err(RemoteRepositoryError::invalid_commit());
  } else if (existing.error().kind() == RemoteRepositoryError::Kind::Io) {
    struct stat st {};
    if (::stat(path->c_str(), &st) == 0 || errno != ENOENT) return err(std::move(existing).error());
  }

  auto written = write_atomic(*path, *text);
  if (!written) return err(std::move(written).error());
  return commit;
}

}  // namespace vyr::repository
