#pragma once
// The whole manifest of a commit: the root object, and for a segmented
// manifest its segments joined, checked against the index and parsed.
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vyr/common/result.hpp"
#include "vyr/repository/content_id.hpp"
#include "vyr/repository/keys.hpp"
#include "vyr/repository/manifest.hpp"
#include "vyr/repository/object_error.hpp"
#include "vyr/repository/protected_object.hpp"
#include "vyr/repository/repository_error.hpp"
#include "vyr/repository/target_commit.hpp"

namespace vyr::repository {

class TargetRepository;

// A repository error (a segment not in the commit, a segment file that cannot
// be read or does not decode) or an object error (everything else).
using ManifestSetError = std::variant<RemoteRepositoryError, RemoteObjectError>;

// Reads the whole object file named by a content identifier's text form.
using ObjectBytesReader = std::function<Result<std::string, RemoteRepositoryError>(std::string_view content_id)>;

struct OpenedManifestSet {
  SnapshotManifest manifest;
  std::vector<ContentId> manifest_object_ids;  // the root object
  std::vector<ContentId> segment_ids;          // the index's segments in order; empty when unsegmented
  bool segmented = false;

  SnapshotManifest into_manifest() && { return std::move(manifest); }
};


// The entries of a recovery point's manifest read one at a time: from the
// root object itself, or segment by segment, a segment read, opened and
// checked only when the entries reach it. It makes every check of
// open_manifest_set, with the same errors and the same precedence (a
// segment's own failure before any fault of the bytes), holding only the
// segment and the entry at hand; the checks of the whole (the joined length
// and digest, the header and the number of entries against the index) are
// made once the last entry has been read.
class ManifestSetReader {
 public:
  // Whether the commit lists an object: a segment must be listed before it
  // is read. Left empty, no segment is asked about (the list was checked by
  // an earlier reading of the same root).
  using Listed = std::function<bool(const ContentId&)>;

  // Opens the root and reads the manifest's header.
  static Result<ManifestSetReader, ManifestSetError> open(const RepositoryKeys& keys, const ProtectedObject& root,
                                                          Listed listed, ObjectBytesReader read_object_bytes);
  ManifestSetReader(ManifestSetReader&&) noexcept;
  ManifestSetReader& operator=(ManifestSetReader&&) noexcept;
  ~ManifestSetReader();

  // The members before the entries; `entries` stays empty.
  const SnapshotManifest& header() const;
  const ContentId& root_id() const;
  // The index's segments in order; empty when unsegmented.
  const std::vector<ContentId>& segment_ids() const;

  // The next entry; false once the last has been read and the whole
  // checked. Nothing is to be asked after a failure.
  Result<bool, ManifestSetError> next(ManifestEntry& entry);

 private:
  struct State;
  explicit ManifestSetReader(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// `commit_object_ids`: the commit's object identifiers as 64 lowercase hex
// digits, sorted ascending.
Result<OpenedManifestSet, ManifestSetError> open_manifest_set(const RepositoryKeys& keys,
                                                              const ProtectedObject& root,
                                                              const std::vector<std::string>& commit_object_ids,
                                                              const ObjectBytesReader& read_object_bytes);

// The same over a commit and the repository that holds its objects.
Result<OpenedManifestSet, ManifestSetError> open_manifest_set(const RepositoryKeys& keys,
                                                              const ProtectedObject& root,
                                                              const TargetCommit& commit,
                                                              const TargetRepository& repository);

}  // namespace vyr::repository
