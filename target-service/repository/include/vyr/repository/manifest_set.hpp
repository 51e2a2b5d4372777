#pragma once
// The whole manifest of a commit: the root object, and for a segmented
// manifest its segments joined, checked against the index and parsed.
#include <functional>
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

struct OpenedManifestSet {
  SnapshotManifest manifest;
  std::vector<ContentId> manifest_object_ids;  // the root object
  std::vector<ContentId> segment_ids;          // the index's segments in order; empty when unsegmented
  bool segmented = false;

  SnapshotManifest into_manifest() && { return std::move(manifest); }
};

// A repository error (a segment not in the commit, a segment file that cannot
// be read or does not decode) or an object error (everything else).
using ManifestSetError = std::variant<RemoteRepositoryError, RemoteObjectError>;

// Reads the whole object file named by a content identifier's text form.
using ObjectBytesReader = std::function<Result<std::string, RemoteRepositoryError>(std::string_view content_id)>;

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
