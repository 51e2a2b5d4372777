// Opening a commit's manifest with every cross-check, and reading the whole
// recovery point back (verification).
#include <algorithm>
#include <deque>
#include <variant>

#include "commit_manifest.hpp"
#include "object_access.hpp"
#include "workers.hpp"
#include "vyr/common/heap.hpp"
#include "vyr/common/hex.hpp"
#include "vyr/common/sha256.hpp"
#include "vyr/common/work_progress.hpp"
#include "vyr/repository/manifest_set.hpp"
#include "vyr/repository/protected_object.hpp"
#include "vyr/repository/target_repository.hpp"

namespace vyr::repository {

Result<SnapshotManifest, RemoteRepositoryError> TargetRepository::open_commit_manifest(
    const TargetCommit& commit, const RepositoryKeys& keys) const {
  std::vector<ManifestEntry> entries;
  auto manifest = detail::check_commit_manifest(*this, keys, commit_objects(commit),
                                                [&entries](const ManifestEntry& e) { entries.push_back(e); });
  if (!manifest) return manifest;
  manifest->entries = std::move(entries);
  return manifest;
}

Result<SnapshotVerification, RemoteRepositoryError> TargetRepository::verify_snapshot(
    std::string_view commit_id, const RepositoryKeys& keys, const Parallelism& parallelism) const {
  SnapshotVerification result;
  result.commit_id = commit_id;
  // What the threads read back: each chunk's identifier and length, 36
  // bytes a chunk, in blocks that never move (a list grown by doubling would
  // stand at up to three times that while it grows). The manifest is read
  // entry by entry, only this kept of each, and the commit's list (32 bytes
  // an identifier) is freed before the threads take their buffers, which
  // would otherwise come on top of it.
  std::deque<ManifestChunk> chunks;
  {
    auto commit = read_commit_objects(commit_id);
    if (!commit) return err(std::move(commit).error());
    auto checked = detail::check_commit_manifest(*this, keys, *commit, [&](const ManifestEntry& entry) {
      if (entry.kind == ManifestEntryKind::Directory) {
        ++result.directories;
        return;
      }
      ++result.files;
      chunks.insert(chunks.end(), entry.chunks.begin(), entry.chunks.end());
    });
    if (!checked) return err(std::move(checked).error());
  }

  // Handed back now, the freed readings do not stay resident under the
  // threads' buffers.
  heap::release_freed();
  // The threads share a pool of chunk buffers sized from a fixed budget:
  // each takes a pair (two object files and two chunks' contents, reused
  // from chunk to chunk) for every run of chunks it reads, and waits when
  // none is free. The chunks of a run are read in two lanes, each taking the
  // next chunk as soon as its own is done, so that their identifiers are
  // computed two at a time whatever their lengths. A longer run leaves less
  // of a lone lane at its end, but a point of few chunks (large ones) is
  // still cut into enough runs to keep every thread busy to its end.
  std::uint64_t largest = 0;
  for (const ManifestChunk& chunk : chunks) largest = std::max<std::uint64_t>(largest, chunk.plaintext_length);
  const unsigned workers = detail::verification_workers(parallelism);
  detail::ScratchPool pool(workers, largest);
  struct NoState {};
  using Failure = std::optional<std::pair<std::size_t, RemoteRepositoryError>>;
  const std::size_t run = std::clamp<std::size_t>(chunks.size() / (std::size_t{workers} * 16), 2, 64);
  auto failure = detail::first_failure_in_order<NoState, RemoteRepositoryError>(
      chunks.size(), workers, run, [&](NoState&, std::size_t first, std::size_t n) -> Failure {
        auto lease = pool.take();
        // The lowest failed index of the run is its answer, whatever the
        // order its chunks were done in.
        Failure lowest;
        detail::read_chunks_in_lanes(
            *this, keys, n, [&](std::size_t k) -> const ContentId& { return chunks[first + k].content_id; }, *lease,
            [&](std::size_t k, Result<std::span<const std::uint8_t>, RemoteRepositoryError> content) {
              // The same test as the one a restore makes: the chunk holds
              // what the manifest says.
              Failure failed;
              if (!content) {
                failed = std::pair{first + k, std::move(content).error()};
              } else if (content->size() != chunks[first + k].plaintext_length) {
                failed = std::pair{first + k, RemoteRepositoryError::invalid_commit()};
              } else {
                // A long verification is work in progress, not a stuck one.
                work_progress::advance();
              }
              if (failed && (!lowest || failed->first < lowest->first)) lowest = std::move(failed);
            });
        return lowest;
      });
  if (failure) return err(std::move(*failure));
  // Every chunk was read and held exactly its manifest length.
  for (const ManifestChunk& chunk : chunks) {
    ++result.chunks;
    result.bytes += chunk.plaintext_length;
  }
  return result;
}

}  // namespace vyr::repository
