#include "vyr/repository/manifest_set.hpp"

#include <algorithm>
#include <optional>

#include "crypto.hpp"
#include "open_object.hpp"
#include "vyr/common/hex.hpp"
#include "vyr/common/secret.hpp"
#include "vyr/common/sha256.hpp"
#include "vyr/repository/manifest_root.hpp"

namespace vyr::repository {
namespace {

ManifestSetError object_failure(RemoteObjectError e) { return ManifestSetError(e); }
ManifestSetError repository_failure(RemoteRepositoryError e) { return ManifestSetError(std::move(e)); }

}  // namespace

struct ManifestSetReader::State {
  State(const RepositoryKeys& k, Listed l, ObjectBytesReader r)
      : keys(k), listed(std::move(l)), read(std::move(r)), reader([this] { return piece(); }) {}
  State(const State&) = delete;
  State& operator=(const State&) = delete;
  ~State() { vyr::wipe(segment); }

  // The next piece of the canonical bytes for the reader: the root's
  // content, or the next segment once it has passed its own checks. A
  // segment that fails them ends the bytes, its error kept.
  std::optional<std::span<const std::uint8_t>> piece() {
    if (!index) {
      if (root_given) return std::nullopt;
      root_given = true;
      return std::span<const std::uint8_t>(root.content);
    }
    vyr::wipe(segment);
    segment.clear();
    if (source_error || next_segment == index->segment_ids.size()) return std::nullopt;
    const ContentId& segment_id = index->segment_ids[next_segment++];
    if (listed && !listed(segment_id)) return stop(repository_failure(RemoteRepositoryError::invalid_commit()));
    auto file = read(segment_id.to_text());
    if (!file) return stop(repository_failure(std::move(file).error()));
    auto decoded = ProtectedObject::decode(*file);
    if (!decoded) return stop(repository_failure(RemoteRepositoryError::object(decoded.error())));
    if (decoded->content_id != segment_id) return stop(object_failure(RemoteObjectError::invalid_manifest()));
    auto content = open_chunk(keys, *decoded);
    if (!content) return stop(object_failure(content.error()));
    segment = std::move(*content);
    if (segment.size() > index->total_canonical_length - length) {
      return stop(object_failure(RemoteObjectError::invalid_manifest()));
    }
    length += segment.size();
    digest.update(std::string_view(reinterpret_cast<const char*>(segment.data()), segment.size()));
    return std::span<const std::uint8_t>(segment);
  }

  std::optional<std::span<const std::uint8_t>> stop(ManifestSetError e) {
    source_error = std::move(e);
    return std::nullopt;
  }

  // A fault of the bytes is answered only once every segment has been read
  // and checked: a segment's own failure, further on, comes first.
  ManifestSetError fault(RemoteObjectError e) {
    while (piece()) {
    }
    if (source_error) return *source_error;
    return object_failure(e);
  }

  // The checks of the whole, after the last entry.
  std::optional<ManifestSetError> check_whole() {
    if (source_error) return *source_error;
    if (!index) return std::nullopt;
    auto sum = digest.finish();
    const SnapshotManifestIndex& x = *index;
    if (length != x.total_canonical_length || !sum || hex::encode(*sum) != x.canonical_sha256 ||
        header.snapshot_id != x.snapshot_id || header.source_id != x.source_id ||
        header.created_at != x.created_at || header.chunking_profile != x.chunking_profile ||
        reader.entries_read() != x.total_entries) {
      return object_failure(RemoteObjectError::invalid_manifest());
    }
    return std::nullopt;
  }

  const RepositoryKeys& keys;
  Listed listed;
  ObjectBytesReader read;
  ContentId root_id;
  ManifestRootContent root;                   // unsegmented: the manifest's bytes
  std::optional<SnapshotManifestIndex> index;  // segmented
  std::size_t next_segment = 0;
  std::vector<std::uint8_t> segment;  // the segment being read
  std::uint64_t length = 0;
  Sha256Stream digest;
  bool root_given = false;
  std::optional<ManifestSetError> source_error;
  ManifestEntryReader reader;
  SnapshotManifest header;
  bool finished = false;
};

ManifestSetReader::ManifestSetReader(std::unique_ptr<State> state) : state_(std::move(state)) {}
ManifestSetReader::ManifestSetReader(ManifestSetReader&&) noexcept = default;
ManifestSetReader& ManifestSetReader::operator=(ManifestSetReader&&) noexcept = default;
ManifestSetReader::~ManifestSetReader() = default;

const SnapshotManifest& ManifestSetReader::header() const { return state_->header; }
const ContentId& ManifestSetReader::root_id() const { return state_->root_id; }
const std::vector<ContentId>& ManifestSetReader::segment_ids() const {
  static const std::vector<ContentId> none;
  return state_->index ? state_->index->segment_ids : none;
}

Result<ManifestSetReader, ManifestSetError> ManifestSetReader::open(const RepositoryKeys& keys,
                                                                   const ProtectedObject& root, Listed listed,
                                                                   ObjectBytesReader read_object_bytes) {
  auto content = open_manifest_root_content(keys, root);
  if (!content) return err(object_failure(content.error()));
  auto state = std::make_unique<State>(keys, std::move(listed), std::move(read_object_bytes));
  state->root_id = root.content_id;
  if (content->is_index) {
    const std::string_view text(reinterpret_cast<const char*>(content->content.data()), content->content.size());
    auto index = read_canonical_manifest_index(text);
    if (!index) return err(object_failure(index.error()));
    state->index = std::move(*index);
  } else {
    state->root = std::move(*content);
  }
  if (auto header = state->reader.read_header(state->header); !header) {
    return err(state->fault(header.error()));
  }
  return ManifestSetReader(std::move(state));
}

Result<bool, ManifestSetError> ManifestSetReader::next(ManifestEntry& entry) {
  State& s = *state_;
  if (s.finished) return false;
  auto more = s.reader.next(entry);
  if (!more) return err(s.fault(more.error()));
  if (*more) return true;
  s.finished = true;
  if (auto failed = s.check_whole()) return err(std::move(*failed));
  return false;
}

Result<OpenedManifestSet, ManifestSetError> open_manifest_set(const RepositoryKeys& keys,
                                                              const ProtectedObject& root,
                                                              const std::vector<std::string>& commit_object_ids,
                                                              const ObjectBytesReader& read_object_bytes) {
  auto listed = [&commit_object_ids](const ContentId& id) {
    return std::binary_search(commit_object_ids.begin(), commit_object_ids.end(), id.to_text());
  };
  auto reader = ManifestSetReader::open(keys, root, listed, read_object_bytes);
  if (!reader) return err(std::move(reader).error());
  OpenedManifestSet set;
  set.manifest = reader->header();
  while (true) {
    ManifestEntry entry;
    auto more = reader->next(entry);
    if (!more) return err(std::move(more).error());
    if (!*more) break;
    set.manifest.entries.push_back(std::move(entry));
  }
  set.manifest_object_ids.push_back(root.content_id);
  set.segment_ids = reader->segment_ids();
  set.segmented = !set.segment_ids.empty();
  return set;
}

}  // namespace vyr::repository
