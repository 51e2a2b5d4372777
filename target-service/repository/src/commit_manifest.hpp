#pragma once
// A commit's manifest read entry by entry, in two forms: the checking
// reading, which holds the manifest to the commit (its digest, its
// identifier, and the commit's list naming exactly the objects it uses),
// and a later reading of the same, checked manifest, for a restore.
#include <functional>

#include "vyr/common/result.hpp"
#include "vyr/repository/keys.hpp"
#include "vyr/repository/manifest.hpp"
#include "vyr/repository/manifest_set.hpp"
#include "vyr/repository/repository_error.hpp"
#include "vyr/repository/target_commit.hpp"

namespace vyr::repository {
class TargetRepository;
}

namespace vyr::repository::detail {

// The entries of the manifest `record` names, its root file held to the
// record's digest and identifier. `listed` as ManifestSetReader::open.
Result<ManifestSetReader, RemoteRepositoryError> open_commit_entries(const TargetRepository& repository,
                                                                     const RepositoryKeys& keys,
                                                                     const TargetCommit& record,
                                                                     ManifestSetReader::Listed listed);

// The next entry, with a repository error.
Result<bool, RemoteRepositoryError> next_entry(ManifestSetReader& reader, ManifestEntry& entry);

// The checking reading: every entry goes to `visit`, in manifest order, and
// once the last has been read and the whole checked, the commit's list must
// name exactly the objects the manifest uses, no more and no fewer. Nothing
// `visit` saw may be acted on unless this succeeds. Answers the manifest's
// header (its `entries` empty). The list is held as it is (32 bytes an
// identifier) with one bit more each: nothing is copied or sorted.
Result<SnapshotManifest, RemoteRepositoryError> check_commit_manifest(
    const TargetRepository& repository, const RepositoryKeys& keys, const CommitObjects& commit,
    const std::function<void(const ManifestEntry&)>& visit);

}  // namespace vyr::repository::detail
