// Replication: the repository's committed recovery points copied into a
// second repository folder, each commit after its objects.
#include "vyr/repository/replication.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <optional>
#include <set>
#include <system_error>

#include "object_access.hpp"
#include "store_io.hpp"
#include "workers.hpp"
#include "vyr/common/files.hpp"
#include "vyr/common/sha256.hpp"
#include "vyr/common/text.hpp"
#include "vyr/common/time.hpp"
#include "vyr/repository/constants.hpp"
#include "vyr/repository/path_overlap.hpp"
#include "vyr/repository/target_repository.hpp"

namespace vyr::repository {
namespace fs = std::filesystem;

namespace {

RemoteRepositoryError io_error(const std::error_code& ec) {
  return RemoteRepositoryError::io(ec.message());
}

}  // namespace

vyr::json::Json ReplicationEvidence::to_json() const {
  vyr::json::Json v = vyr::json::Json::object();
  v["copiedFiles"] = copied_files;
  v["copiedBytes"] = copied_bytes;
  v["recoveryPoints"] = recovery_points;
  v["completedAt"] = completed_at;
  return v;
}

Result<ReplicationEvidence, RemoteRepositoryError> ReplicationEvidence::from_json(
    const vyr::json::Json& value) {
  if (!value.is_object()) return err(RemoteRepositoryError::invalid_metadata());
  ReplicationEvidence e;
  const std::pair<const char*, std::uint64_t*> counts[] = {
      {"copiedFiles", &e.copied_files},
      {"copiedBytes", &e.copied_bytes},
      {"recoveryPoints", &e.recovery_points},
  };
  for (const auto& [key, out] : counts) {
    auto it = value.find(key);
    if (it == value.end() || !vyr::json::is_unsigned(*it)) {
      return err(RemoteRepositoryError::invalid_metadata());
    }
    *out = it->get<std::uint64_t>();
  }
  auto at = value.find("completedAt");
  if (at == value.end() || !at->is_string()) return err(RemoteRepositoryError::invalid_metadata());
  e.completed_at = at->get<std::string>();
  return e;
}

namespace {

// The checks a copied object is held to, without keys: its header decodes
// and its size matches it, it names the identifier its file is named by,
// and a manifest matches the digest its commit records. A damaged source
// object is not copied on; a damaged copy in the destination is replaced.
Result<void, RemoteRepositoryError> check_object_file(std::string_view bytes, std::string_view content_id,
                                                      std::string_view manifest_sha256) {
  auto object = detail::ObjectView::decode(
      std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()));
  if (!object) return err(RemoteRepositoryError::object(object.error()));
  if (object->content_id.to_text() != content_id) return err(RemoteRepositoryError::invalid_identifier());
  if (!manifest_sha256.empty() && sha256_hex(bytes) != manifest_sha256) {
    return err(RemoteRepositoryError::digest_mismatch());
  }
  return {};
}

// What lies at a destination name, examined following links: nothing, or
// its bytes (nothing read when it is larger than any file of its kind).
struct Existing {
  bool present = false;
  std::optional<std::string> bytes;
};

Result<Existing, RemoteRepositoryError> examine(const fs::path& target, std::uint64_t max_bytes) {
  Existing existing;
  auto bytes = detail::read_file(target, max_bytes);
  if (bytes) {
    existing.present = true;
    existing.bytes = std::move(*bytes);
  } else if (bytes.error() == EFBIG) {
    existing.present = true;
  } else if (bytes.error() != ENOENT) {
    return err(RemoteRepositoryError::io_errno(bytes.error()));
  }
  return existing;
}

// The source file of a committed object or commit: a regular file, never a
// link.
Result<std::string, RemoteRepositoryError> read_source(const fs::path& path, std::uint64_t max_bytes,
                                                       std::string_view content_id) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return err(detail::object_read_error(errno, content_id));
  if (!S_ISREG(st.st_mode)) return err(RemoteRepositoryError::unsafe_restore_path());
  auto bytes = detail::read_file(path, max_bytes);
  if (!bytes) return err(detail::object_read_error(bytes.error(), content_id));
  return std::move(*bytes);
}

Result<void, RemoteRepositoryError> count_copy(ReplicationEvidence& evidence, std::size_t size) {
  evidence.copied_files += 1;
  if (__builtin_add_overflow(evidence.copied_bytes, size, &evidence.copied_bytes)) {
    return err(RemoteRepositoryError::invalid_metadata());
  }
  return {};
}

// The keys of a proven run and the memory its objects are opened in.
struct Prover {
  const RepositoryKeys& keys;
  StoreScratch scratch;
};

// An object file authenticated with the keys of the kind its header names
// (a manifest root must be one: its commit reads it as one).
Result<void, RemoteRepositoryError> authenticate(const RepositoryKeys& keys, StoreScratch& scratch,
                                                 std::string_view bytes, std::string_view content_id,
                                                 std::string_view manifest_sha256) {
  std::uint8_t kind = constants::kKindChunk;
  if (!manifest_sha256.empty()) {
    kind = constants::kKindManifest;
  } else if (bytes.size() > constants::kOffsetKind) {
    kind = static_cast<std::uint8_t>(bytes[constants::kOffsetKind]);
  }
  auto sound = check_object_file(bytes, content_id, manifest_sha256);
  if (!sound) return sound;
  return authenticate_encoded_object(keys, kind, content_id, bytes, scratch);
}

// An object file renamed into place without forcing it to disk: the point's
// files are forced together (sync_replica) before its commit is written, so
// no commit ever names an object that a power cut could cut short. One cut
// short before that is named by no commit, fails the checks, and is
// replaced by the next run.
Result<void, RemoteRepositoryError> write_unsynced(const fs::path& target, std::string_view bytes) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return err(io_error(ec));
  vyr::files::WriteOptions options;
  options.durable = false;
  options.temp_suffix = ".partial";
  auto written = vyr::files::write_private_atomic(target, bytes, options);
  if (!written) return err(RemoteRepositoryError::io(written.error().system_message));
  return {};
}

// Every file written into the replica, with the folders naming them, forced
// to disk at once.
Result<void, RemoteRepositoryError> sync_replica(const TargetRepository& replica) {
  detail::Fd root(::open(replica.root().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!root) return err(RemoteRepositoryError::io_errno(errno));
  if (::syncfs(root.get()) != 0) return err(RemoteRepositoryError::io_errno(errno));
  return {};
}

struct ObjectCopy {
  bool written = false;
  bool healed = false;
  std::size_t size = 0;
};

// Copies one object file unless the replica already holds the same bytes.
// A replica file that differs is replaced only when it is not sound and the
// source's is; two sound files that differ are a conflict, never settled by
// overwriting either.
Result<ObjectCopy, RemoteRepositoryError> copy_object(const TargetRepository& source,
                                                      const TargetRepository& replica, const std::string& content_id,
                                                      std::string_view manifest_sha256, Prover* prover) {
  auto from = source.object_path(content_id);
  if (!from) return err(std::move(from).error());
  auto to = replica.object_path(content_id);
  if (!to) return err(std::move(to).error());
  auto bytes = read_source(*from, detail::kMaxObjectFileBytes, content_id);
  if (!bytes) return err(std::move(bytes).error());
  auto sound = check_object_file(*bytes, content_id, manifest_sha256);
  if (!sound) return err(std::move(sound).error());

  auto existing = examine(*to, detail::kMaxObjectFileBytes);
  if (!existing) return err(std::move(existing).error());
  ObjectCopy copy;
  copy.size = bytes->size();
  if (existing->bytes && *existing->bytes == *bytes) return copy;
  if (existing->present) {
    if (prover == nullptr) {
      // Without keys, two files that both pass the keyless checks cannot be
      // told apart.
      if (existing->bytes && check_object_file(*existing->bytes, content_id, manifest_sha256)) {
        return err(RemoteRepositoryError::conflicting_object(vyr::text::utf8_lossy(to->string())));
      }
    } else {
      const bool replica_authentic =
          existing->bytes && authenticate(prover->keys, prover->scratch, *existing->bytes, content_id, manifest_sha256);
      // The source's file is read from memory here: which of the two is
      // authentic decides what stays, and the copy is proven afterwards.
      auto source_authentic = authenticate(prover->keys, prover->scratch, *bytes, content_id, manifest_sha256);
      if (replica_authentic && source_authentic) {
        return err(RemoteRepositoryError::conflicting_object(vyr::text::utf8_lossy(to->string())));
      }
      if (!source_authentic) return err(std::move(source_authentic).error());
    }
    copy.healed = true;
  }
  auto written = write_unsynced(*to, *bytes);
  if (!written) return err(std::move(written).error());
  copy.written = true;
  return copy;
}

// The copy read back from the replica and authenticated.
Result<void, RemoteRepositoryError> prove_object(const TargetRepository& replica, const std::string& content_id,
                                                 std::string_view manifest_sha256, const RepositoryKeys& keys,
                                                 StoreScratch& scratch) {
  auto bytes = replica.read_object_bytes(content_id);
  if (!bytes) return err(std::move(bytes).error());
  return authenticate(keys, scratch, *bytes, content_id, manifest_sha256);
}

enum class CommitState { Absent, Same };

// The source's commit file, which must still be the commit whose objects
// are copied, and whether the replica holds it already.
struct SourceCommit {
  std::string bytes;
  fs::path target;
  CommitState state = CommitState::Absent;
};

Result<SourceCommit, RemoteRepositoryError> read_commit_file(const TargetRepository& source,
                                                             const TargetRepository& replica,
                                                             const TargetCommit& commit) {
  auto from = source.commit_path(commit.commit_id);
  if (!from) return err(std::move(from).error());
  auto to = replica.commit_path(commit.commit_id);
  if (!to) return err(std::move(to).error());
  auto bytes = read_source(*from, detail::kMaxCommitFileBytes, commit.commit_id);
  if (!bytes) return err(std::move(bytes).error());
  auto copied = parse_commit(*bytes);
  if (!copied || !(*copied == commit)) return err(RemoteRepositoryError::invalid_commit());
  auto existing = examine(*to, detail::kMaxCommitFileBytes);
  if (!existing) return err(std::move(existing).error());
  SourceCommit out{std::move(*bytes), std::move(*to), CommitState::Absent};
  if (existing->present) {
    if (!existing->bytes || *existing->bytes != out.bytes) {
      return err(RemoteRepositoryError::conflicting_object(vyr::text::utf8_lossy(out.target.string())));
    }
    out.state = CommitState::Same;
  }
  return out;
}

// What one run knows about each object it has met: sound in the replica
// (copied, or found there), or the error that left its points out.
class RunObjects {
 public:
  const RemoteRepositoryError* failure(const std::string& id) const {
    auto it = failed_.find(id);
    return it == failed_.end() ? nullptr : &it->second;
  }
  bool done(const std::string& id) const { return done_.contains(id); }
  void mark_done(const std::string& id) { done_.insert(id); }
  void mark_failed(const std::string& id, RemoteRepositoryError error) { failed_.emplace(id, std::move(error)); }

 private:
  std::set<std::string> done_;
  std::map<std::string, RemoteRepositoryError> failed_;
};

// Copies one point's objects, then its commit. An error answered here
// leaves the point out; the run goes on.
Result<void, RemoteRepositoryError> copy_point(const TargetRepository& source, const TargetRepository& replica,
                                               const TargetCommit& commit, Prover* prover, RunObjects& objects,
                                               ReplicationRun& run) {
  auto file = read_commit_file(source, replica, commit);
  if (!file) return err(std::move(file).error());
  const bool present = file->state == CommitState::Same;
  // Objects are copied first, forced to disk together, then proven.
  std::vector<std::pair<const std::string*, std::string_view>> to_prove;
  bool any_written = false;
  auto fail = [&](const std::string& id, RemoteRepositoryError error) -> Result<void, RemoteRepositoryError> {
    objects.mark_failed(id, error);
    return err(std::move(error));
  };
  for (const std::string& id : commit.object_ids) {
    if (const RemoteRepositoryError* failed = objects.failure(id)) return err(*failed);
    if (objects.done(id)) continue;
    const std::string_view digest = id == commit.manifest_id ? std::string_view(commit.manifest_sha256) : "";
    // Compared with the source's file even for a point already in the
    // replica, so a replica file damaged or lost since is mended; but what
    // was proven when its commit was written is not authenticated again
    // unless it was written anew.
    auto copied = copy_object(source, replica, id, digest, prover);
    if (!copied) return fail(id, std::move(copied).error());
    if (copied->written) {
      any_written = true;
      auto counted = count_copy(run.evidence, copied->size);
      if (!counted) return counted;
    }
    if (copied->healed) run.healed_files += 1;
    if (prover != nullptr && (!present || copied->written)) {
      to_prove.emplace_back(&id, digest);
    } else {
      objects.mark_done(id);
    }
  }
  if (any_written || !present) {
    auto synced = sync_replica(replica);
    if (!synced) return synced;
  }
  // On one thread a core, as a verification reads: the first failure in
  // the commit's order is the one answered.
  using Failure = std::pair<std::size_t, RemoteRepositoryError>;
  auto failure = detail::first_failure_in_order<StoreScratch, Failure>(
      to_prove.size(), detail::verification_workers({}), 1,
      [&](StoreScratch& scratch, std::size_t i, std::size_t) -> std::optional<std::pair<std::size_t, Failure>> {
        auto proven = prove_object(replica, *to_prove[i].first, to_prove[i].second, prover->keys, scratch);
        if (proven) return std::nullopt;
        return std::pair{i, Failure{i, std::move(proven).error()}};
      });
  if (failure) return fail(*to_prove[failure->first].first, std::move(failure->second));
  for (const auto& proven : to_prove) objects.mark_done(*proven.first);
  if (present) return {};
  // Published last: a commit in the replica never names an object that is
  // missing there (or, in a proven run, one that failed to authenticate).
  auto written = write_atomic(file->target, file->bytes);
  if (!written) return written;
  return count_copy(run.evidence, file->bytes.size());
}

Result<ReplicationRun, RemoteRepositoryError> replicate(const TargetRepository& source, const fs::path& destination,
                                                        Prover* prover) {
  if (!destination.is_absolute() || paths_overlap(destination, source.root()) ||
      paths_overlap_resolved(destination, source.root())) {
    return err(RemoteRepositoryError::unsafe_restore_path());
  }
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return err(io_error(ec));
  auto priv = set_private_directory(destination);
  if (!priv) return err(std::move(priv).error());
  auto replica = TargetRepository::open_for_storing(destination);
  if (!replica) return err(std::move(replica).error());
  auto writing = detail::hold_store_lock(replica->root());
  if (!writing) return err(std::move(writing).error());

  ReplicationRun run;
  run.evidence.completed_at = vyr::time::format_desktop(vyr::time::system_clock().now());
  // Only committed recovery points are copied, so no temporary file and no
  // object that no commit names is ever copied.
  auto listed = source.commits();
  if (!listed) return err(std::move(listed).error());
  RunObjects objects;
  for (const TargetCommit& commit : *listed) {
    auto copied = copy_point(source, *replica, commit, prover, objects, run);
    if (!copied) run.skipped.push_back(SkippedPoint{commit.commit_id, std::move(copied).error()});
  }

  auto replicated = replica->commits();
  if (replicated) {
    run.evidence.recovery_points = replicated->size();
  } else if (run.skipped.empty()) {
    return err(std::move(replicated).error());
  }
  // Else the run already fails for the points it left out: a replica
  // commit file in conflict with the source's is the likely reason its
  // listing fails too, and the more telling one.
  return run;
}

}  // namespace

Result<ReplicationEvidence, RemoteRepositoryError> TargetRepository::replicate_to(
    const fs::path& destination) const {
  auto run = replicate(*this, destination, nullptr);
  if (!run) return err(std::move(run).error());
  if (!run->skipped.empty()) return err(std::move(run->skipped.front().error));
  return std::move(run->evidence);
}

Result<ReplicationRun, RemoteRepositoryError> TargetRepository::replicate_proven_to(
    const fs::path& destination, const RepositoryKeys& keys) const {
  Prover prover{keys, {}};
  return replicate(*this, destination, &prover);
}

}  // namespace vyr::repository
