#include "vyr/repository/manifest_set.hpp"

#include <algorithm>
#include <new>

#include "crypto.hpp"
#include "open_object.hpp"
#include "vyr/common/secret.hpp"
#include "vyr/common/sha256.hpp"
#include "vyr/repository/manifest_root.hpp"

namespace vyr::repository {
namespace {

using SetResult = Result<OpenedManifestSet, ManifestSetError>;

SetResult object_failure(RemoteObjectError e) { return err(ManifestSetError(e)); }
SetResult repository_failure(RemoteRepositoryError e) { return err(ManifestSetError(std::move(e))); }

// The joined canonical bytes. Every buffer it lets go of is wiped first, so
// growing it leaves no stray copy of the manifest behind.
class JoinedBytes {
 public:
  explicit JoinedBytes(std::uint64_t limit) : limit_(limit) {}
  JoinedBytes(const JoinedBytes&) = delete;
  JoinedBytes& operator=(const JoinedBytes&) = delete;
  ~JoinedBytes() { vyr::wipe(bytes_); }

  std::uint64_t size() const { return bytes_.size(); }
  std::string_view view() const { return {reinterpret_cast<const char*>(bytes_.data()), bytes_.size()}; }
  std::span<const std::uint8_t> span() const { return bytes_; }

  // False when the memory cannot be had; the caller has checked the limit.
  bool append(std::span<const std::uint8_t> segment) {
    const std::size_t needed = bytes_.size() + segment.size();
    if (needed > bytes_.capacity()) {
      const std::size_t grown = std::max<std::size_t>(needed, 2 * bytes_.capacity());
      const std::size_t capacity = std::min<std::size_t>(grown, static_cast<std::size_t>(limit_));
      std::vector<std::uint8_t> larger;
      try {
        larger.reserve(capacity);
      } catch (const std::bad_alloc&) {
        return false;
      } catch (const std::length_error&) {
        return false;
      }
      larger.insert(larger.end(), bytes_.begin(), bytes_.end());
      vyr::wipe(bytes_);
      bytes_ = std::move(larger);
    }
    bytes_.insert(bytes_.end(), segment.begin(), segment.end());
    return true;
  }

 private:
  std::uint64_t limit_;
  std::vector<std::uint8_t> bytes_;
};

SetResult open_segmented(const RepositoryKeys& keys, const ProtectedObject& root, SnapshotManifestIndex& index,
                         const std::vector<std::string>& commit_object_ids, const ObjectBytesReader& read) {
  JoinedBytes joined(index.total_canonical_length);
  for (const ContentId& segment_id : index.segment_ids) {
    const std::string text = segment_id.to_text();
    if (!std::binary_search(commit_object_ids.begin(), commit_object_ids.end(), text)) {
      return repository_failure(RemoteRepositoryError::invalid_commit());
    }
    auto file = read(text);
    if (!file) return repository_failure(std::move(file).error());
    auto segment = ProtectedObject::decode(*file);
    if (!segment) return repository_failure(RemoteRepositoryError::object(segment.error()));
    if (segment->content_id != segment_id) return object_failure(RemoteObjectError::invalid_manifest());
    auto content = open_chunk(keys, *segment);
    if (!content) return object_failure(content.error());
    const bool fits = content->size() <= index.total_canonical_length - joined.size();
    const bool appended = fits && joined.append(*content);
    vyr::wipe(*content);
    if (!fits) return object_failure(RemoteObjectError::invalid_manifest());
    if (!appended) return object_failure(RemoteObjectError::too_large());
  }
  if (joined.size() != index.total_canonical_length) return object_failure(RemoteObjectError::invalid_manifest());

  if (sha256_hex(joined.span()) != index.canonical_sha256) {
    return object_failure(RemoteObjectError::invalid_manifest());
  }

  auto manifest = parse_snapshot_manifest(joined.view());
  if (!manifest) return object_failure(RemoteObjectError::invalid_manifest());
  auto canonical = manifest->canonical_bytes();
  if (!canonical) return object_failure(canonical.error());
  const bool same_bytes = *canonical == joined.view();
  vyr::wipe(*canonical);
  if (!same_bytes || manifest->snapshot_id != index.snapshot_id || manifest->source_id != index.source_id ||
      manifest->created_at != index.created_at || manifest->chunking_profile != index.chunking_profile ||
      manifest->entries.size() != index.total_entries) {
    return object_failure(RemoteObjectError::invalid_manifest());
  }

  OpenedManifestSet set;
  set.manifest = std::move(*manifest);
  set.manifest_object_ids.push_back(root.content_id);
  set.segment_ids = std::move(index.segment_ids);
  set.segmented = true;
  return set;
}

}  // namespace

Result<OpenedManifestSet, ManifestSetError> open_manifest_set(const RepositoryKeys& keys,
                                                              const ProtectedObject& root,
                                                              const std::vector<std::string>& commit_object_ids,
                                                              const ObjectBytesReader& read_object_bytes) {
  auto opened = open_manifest_root(keys, root);
  if (!opened) return object_failure(opened.error());
  if (auto* manifest = std::get_if<SnapshotManifest>(&*opened)) {
    OpenedManifestSet set;
    set.manifest = std::move(*manifest);
    set.manifest_object_ids.push_back(root.content_id);
    return set;
  }
  return open_segmented(keys, root, std::get<SnapshotManifestIndex>(*opened), commit_object_ids,
                        read_object_bytes);
}

}  // namespace vyr::repository
