#pragma once
// An opened target repository directory:
//   objects/xx/<content id>.vyrobj   encrypted object files (first writer wins)
//   commits/<commit id>.json         published recovery points
//   staging/                         work area of the commit queue
// Every file is written to a temporary name unique to its writer (ending in
// ".partial", which listings skip) and renamed into place, so two programs may
// work on one repository at once and a reader sees whole files only.
#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/common/result.hpp"
#include "vyr/repository/browse.hpp"
#include "vyr/repository/keys.hpp"
#include "vyr/repository/manifest.hpp"
#include "vyr/repository/parallelism.hpp"
#include "vyr/repository/replication.hpp"
#include "vyr/repository/repository_error.hpp"
#include "vyr/repository/restore.hpp"
#include "vyr/repository/target_commit.hpp"
#include "vyr/repository/verification.hpp"

namespace vyr::repository {

namespace detail {
class ChunkScratch;
}

// Memory in which chunks are opened to be authenticated before they are
// stored. A caller storing one object after another keeps one, so that each
// is opened in the same buffers instead of in two fresh ones of its size;
// it holds content only while an object is being opened. One per thread.
class StoreScratch {
 public:
  StoreScratch();
  ~StoreScratch();
  StoreScratch(const StoreScratch&) = delete;
  StoreScratch& operator=(const StoreScratch&) = delete;

  detail::ChunkScratch& chunk() { return *chunk_; }

 private:
  std::unique_ptr<detail::ChunkScratch> chunk_;
};

class TargetRepository {
 public:
  // Creates objects/, commits/ and staging/ (and the root) when missing and
  // sets the root to mode 0700. `root` is kept exactly as given.
  static Result<TargetRepository, RemoteRepositoryError> open(std::filesystem::path root);
  // For the commands that work on an enrolled repository: the root must
  // already be a folder (on a drive that is not mounted, a new empty
  // repository would take its place and receive into the wrong disk), else
  // "remote repository I/O failed". Missing objects/, commits/ and staging/
  // inside it are made, as a failed enrolment step may have left them out.
  static Result<TargetRepository, RemoteRepositoryError> open_existing(std::filesystem::path root);
  // `open` for the programs that receive and store: it also removes the
  // temporary files of writes that died (".partial" files in commits/ and
  // the object folders, older than one hour, no writer at work). Readers use
  // `open`, which never walks the object folders.
  static Result<TargetRepository, RemoteRepositoryError> open_for_storing(std::filesystem::path root);

  // Removes the temporary files in commits/ and the object folders that no
  // writer owns, whatever their age: all of them when no writer is at work,
  // else those whose writing process has ended. For a receiver's start, so
  // that repeated kills never pile them up. Failures are ignored.
  void remove_unowned_partials() const;

  const std::filesystem::path& root() const { return root_; }
  std::filesystem::path staging_directory() const { return root_ / "staging"; }

  // The published commits, greatest committedAt text first (stable).
  Result<std::vector<TargetCommit>, RemoteRepositoryError> commits() const;
  Result<TargetCommit, RemoteRepositoryError> read_commit(std::string_view commit_id) const;
  // read_commit with the same errors, the list read as identifiers.
  Result<CommitObjects, RemoteRepositoryError> read_commit_objects(std::string_view commit_id) const;

  // Test the identifier and join; touch no file.
  Result<std::filesystem::path, RemoteRepositoryError> commit_path(std::string_view commit_id) const;
  Result<std::filesystem::path, RemoteRepositoryError> object_path(
      std::string_view content_id) const;

  bool has_object(std::string_view content_id) const;
  // MissingObject (carrying the identifier) when the file does not exist.
  Result<std::string, RemoteRepositoryError> read_object_bytes(std::string_view content_id) const;

  // Publishes a recovery point whose objects are all stored. Publishing the
  // same recovery point again (same manifest and objects) replaces the file;
  // a different one under a published identifier is refused (InvalidCommit).
  Result<TargetCommit, RemoteRepositoryError> commit_snapshot(
      std::string_view commit_id, std::string_view manifest_id,
      std::string_view manifest_sha256, const std::vector<std::string>& object_ids,
      std::string_view committed_at) const;

  // Checks digest and authenticity, then stores the object file unless an
  // authentic one is already stored under that identifier.
  Result<void, RemoteRepositoryError> store_authenticated_encoded_object(
      const RepositoryKeys& keys, std::uint8_t expected_kind, std::string_view content_id,
      std::string_view expected_sha256, std::string_view bytes) const;
  // The same, with the object opened in `scratch`.
  Result<void, RemoteRepositoryError> store_authenticated_encoded_object(
      const RepositoryKeys& keys, std::uint8_t expected_kind, std::string_view content_id,
      std::string_view expected_sha256, std::string_view bytes, StoreScratch& scratch) const;

  // The commit's manifest, checked to account for exactly its objects.
  Result<SnapshotManifest, RemoteRepositoryError> open_commit_manifest(
      const TargetCommit& commit, const RepositoryKeys& keys) const;

  // Reads and authenticates every chunk of the recovery point, on several
  // threads; a failure answered is the first in manifest order.
  Result<SnapshotVerification, RemoteRepositoryError> verify_snapshot(
      std::string_view commit_id, const RepositoryKeys& keys, const Parallelism& parallelism = {}) const;

  Result<std::vector<RemoteSnapshotSummary>, RemoteRepositoryError> snapshot_summaries(
      const RepositoryKeys& keys) const;
  // The direct children of `folder` ("" for the top level), folders first.
  Result<std::vector<RemoteSnapshotEntry>, RemoteRepositoryError> snapshot_entries(
      std::string_view commit_id, std::string_view folder, const RepositoryKeys& keys) const;

  // Restores into `destination`, which must be missing or an empty folder.
  // Several files are written at once; each is renamed into place in
  // manifest order once it is on disk, so a failure leaves what a restore
  // in order would have left.
  Result<RestoreSummary, RemoteRepositoryError> restore_snapshot(
      std::string_view commit_id, const RepositoryKeys& keys, const std::filesystem::path& destination,
      const Parallelism& parallelism = {}) const;
  Result<RestoreSummary, RemoteRepositoryError> restore_snapshot_entry(
      std::string_view commit_id, std::string_view entry_path, const RepositoryKeys& keys,
      const std::filesystem::path& destination, const Parallelism& parallelism = {}) const;

  // Copies the committed recovery points into the repository at
  // `destination` (absolute, outside this one), point by point: a commit is
  // written there only once every object it names is, so a point whose
  // objects cannot all be copied is left out and the others still go. A
  // point already there (its commit file the same) is not read again.
  // Nothing there is deleted; a file of an object's name is replaced only
  // when it is not sound and the source's is. Without keys, "sound" is what
  // can be told without them (the header names the file's identifier, the
  // size matches, a manifest matches its commit's digest) and a left-out
  // point fails the whole run with its error.
  Result<ReplicationEvidence, RemoteRepositoryError> replicate_to(
      const std::filesystem::path& destination) const;
  // The same with the keys: every object a point needs is read back from
  // the replica and authenticated before its commit is written there, and
  // the run answers which points were left out instead of failing.
  Result<ReplicationRun, RemoteRepositoryError> replicate_proven_to(const std::filesystem::path& destination,
                                                                    const RepositoryKeys& keys) const;

 private:
  explicit TargetRepository(std::filesystem::path root) : root_(std::move(root)) {}

  std::filesystem::path root_;
};

// Writes `bytes` to `target` through a writer-unique temporary file ending
// in ".partial", forced to disk, then renamed into place and the folder synced.
Result<void, RemoteRepositoryError> write_atomic(const std::filesystem::path& target,
                                                 std::string_view bytes);

// objects/<first two digits>/<id>.vyrobj under `root`; InvalidIdentifier
// unless `content_id` is 64 lowercase hexadecimal digits. Touches no file.
Result<std::filesystem::path, RemoteRepositoryError> encoded_object_path(const std::filesystem::path& root,
                                                                        std::string_view content_id);

// Sets the folder's permission bits to 0700.
Result<void, RemoteRepositoryError> set_private_directory(const std::filesystem::path& path);

// Decodes the object file, checks its header names `content_id` and
// `expected_kind`, and opens it with the keys; the plaintext is discarded.
Result<void, RemoteRepositoryError> authenticate_encoded_object(const RepositoryKeys& keys,
                                                                std::uint8_t expected_kind,
                                                                std::string_view content_id,
                                                                std::string_view bytes);
// The same, with a chunk opened in `scratch`.
Result<void, RemoteRepositoryError> authenticate_encoded_object(const RepositoryKeys& keys,
                                                                std::uint8_t expected_kind,
                                                                std::string_view content_id,
                                                                std::string_view bytes, StoreScratch& scratch);

}  // namespace vyr::repository
