// Replication: the repository's committed recovery points copied into a
// second repository folder, each commit after its objects.
#include "vyr/repository/replication.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <set>
#include <system_error>

#include "object_access.hpp"
#include "store_io.hpp"
#include "vyr/common/sha256.hpp"
#include "vyr/common/text.hpp"
#include "vyr/common/time.hpp"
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

Result<void, RemoteRepositoryError> copy_object(const TargetRepository& source, const TargetRepository& replica,
                                                const std::string& content_id, std::string_view manifest_sha256,
                                                ReplicationEvidence& evidence) {
  auto from = source.object_path(content_id);
  if (!from) return err(std::move(from).error());
  auto to = replica.object_path(content_id);
  if (!to) return err(std::move(to).error());
  auto bytes = read_source(*from, detail::kMaxObjectFileBytes, content_id);
  if (!bytes) return err(std::move(bytes).error());
  auto sound = check_object_file(*bytes, content_id, manifest_sha256);
  if (!sound) return sound;

  auto existing = examine(*to, detail::kMaxObjectFileBytes);
  if (!existing) return err(std::move(existing).error());
  if (existing->bytes && *existing->bytes == *bytes) return {};
  if (existing->bytes && check_object_file(*existing->bytes, content_id, manifest_sha256)) {
    // Two sound files of one identifier: which is authentic takes the keys.
    return err(RemoteRepositoryError::conflicting_object(vyr::text::utf8_lossy(to->string())));
  }
  auto written = write_atomic(*to, *bytes);
  if (!written) return written;
  return count_copy(evidence, bytes->size());
}

Result<void, RemoteRepositoryError> copy_commit(const TargetRepository& source, const TargetRepository& replica,
                                                const TargetCommit& commit, ReplicationEvidence& evidence) {
  auto from = source.commit_path(commit.commit_id);
  if (!from) return err(std::move(from).error());
  auto to = replica.commit_path(commit.commit_id);
  if (!to) return err(std::move(to).error());
  auto bytes = read_source(*from, detail::kMaxCommitFileBytes, commit.commit_id);
  if (!bytes) return err(std::move(bytes).error());
  // The file copied is the one whose objects were copied.
  auto copied = parse_commit(*bytes);
  if (!copied || !(*copied == commit)) return err(RemoteRepositoryError::invalid_commit());

  auto existing = examine(*to, detail::kMaxCommitFileBytes);
  if (!existing) return err(std::move(existing).error());
  if (existing->present) {
    if (existing->bytes && *existing->bytes == *bytes) return {};
    return err(RemoteRepositoryError::conflicting_object(vyr::text::utf8_lossy(to->string())));
  }
  auto written = write_atomic(*to, *bytes);
  if (!written) return written;
  return count_copy(evidence, bytes->size());
}

}  // namespace

Result<ReplicationEvidence, RemoteRepositoryError> TargetRepository::replicate_to(
    const fs::path& destination) const {
  if (!destination.is_absolute() || paths_overlap(destination, root_) ||
      paths_overlap_resolved(destination, root_)) {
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

  ReplicationEvidence evidence;
  evidence.completed_at = vyr::time::format_desktop(vyr::time::system_clock().now());
  // Only committed recovery points are copied, each commit after all of its
  // objects, so the copy never publishes a commit whose objects it lacks, and
  // never copies a temporary file or an object no commit names.
  auto listed = commits();
  if (!listed) return err(std::move(listed).error());
  std::set<std::string> copied;
  for (const TargetCommit& commit : *listed) {
    for (const std::string& id : commit.object_ids) {
      if (copied.contains(id)) continue;
      const std::string_view digest = id == commit.manifest_id ? std::string_view(commit.manifest_sha256) : "";
      auto object = copy_object(*this, *replica, id, digest, evidence);
      if (!object) return err(std::move(object).error());
      copied.insert(id);
    }
    auto published = copy_commit(*this, *replica, commit, evidence);
    if (!published) return err(std::move(published).error());
  }

  auto replicated = replica->commits();
  if (!replicated) return err(std::move(replicated).error());
  evidence.recovery_points = replicated->size();
  return evidence;
}

}  // namespace vyr::repository
