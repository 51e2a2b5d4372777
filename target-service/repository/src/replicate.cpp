// Replication: the repository's objects, then its commits, copied into a
// second repository folder.
#include "vyr/repository/replication.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

#include "store_io.hpp"
#include "vyr/common/text.hpp"
#include "vyr/common/time.hpp"
#include "vyr/repository/target_repository.hpp"

namespace vyr::repository {
namespace fs = std::filesystem;

namespace {

RemoteRepositoryError io_error(const std::error_code& ec) {
  return RemoteRepositoryError::io(ec.message());
}

// The path's parts, with empty and "." parts left out (a trailing "/" or an
// inner "." does not make two paths differ).
std::vector<std::string> parts_of(const fs::path& path) {
  std::vector<std::string> out;
  for (const fs::path& part : path) {
    const std::string text = part.string();
    if (text.empty() || text == ".") continue;
    out.push_back(text);
  }
  return out;
}

bool starts_with_parts(const std::vector<std::string>& path,
                       const std::vector<std::string>& prefix) {
  if (prefix.size() > path.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (path[i] != prefix[i]) return false;
  }
  return true;
}

bool overlaps(const fs::path& a, const fs::path& b) {
  const auto pa = parts_of(a);
  const auto pb = parts_of(b);
  return starts_with_parts(pa, pb) || starts_with_parts(pb, pa);
}

// The same paths with links, "..", and a relative repository root resolved:
// a destination that reaches into the repository through any of these would
// make the copy walk into its own output.
bool overlaps_resolved(const fs::path& a, const fs::path& b) {
  std::error_code ec1, ec2;
  fs::path ra = fs::weakly_canonical(fs::absolute(a, ec1), ec1);
  fs::path rb = fs::weakly_canonical(fs::absolute(b, ec2), ec2);
  if (ec1 || ec2) return true;  // cannot tell: refuse
  return overlaps(ra, rb);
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

Result<void, RemoteRepositoryError> replicate_directory(const fs::path& source,
                                                        const fs::path& destination,
                                                        ReplicationEvidence& evidence) {
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return err(io_error(ec));
  fs::directory_iterator it(source, ec);
  if (ec) return err(io_error(ec));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return err(io_error(ec));
    const fs::file_status status = it->symlink_status(ec);
    if (ec) return err(io_error(ec));
    const fs::path target = destination / it->path().filename();
    if (fs::is_symlink(status)) return err(RemoteRepositoryError::unsafe_restore_path());
    if (fs::is_directory(status)) {
      auto nested = replicate_directory(it->path(), target, evidence);
      if (!nested) return nested;
      continue;
    }
    if (!fs::is_regular_file(status)) continue;

    auto bytes = detail::read_file(it->path());
    if (!bytes) return err(RemoteRepositoryError::io_errno(bytes.error()));
    struct stat st {};
    if (::stat(target.c_str(), &st) == 0) {
      auto existing = detail::read_file(target);
      if (!existing) return err(RemoteRepositoryError::io_errno(existing.error()));
      if (*existing != *bytes) {
        return err(RemoteRepositoryError::conflicting_object(
            vyr::text::utf8_lossy(target.string())));
      }
      continue;
    }
    if (errno != ENOENT) return err(RemoteRepositoryError::io_errno(errno));
    auto written = write_atomic(target, *bytes);
    if (!written) return written;
    evidence.copied_files += 1;
    if (__builtin_add_overflow(evidence.copied_bytes, bytes->size(), &evidence.copied_bytes)) {
      return err(RemoteRepositoryError::invalid_metadata());
    }
  }
  if (ec) return err(io_error(ec));
  return {};
}

Result<ReplicationEvidence, RemoteRepositoryError> TargetRepository::replicate_to(
    const fs::path& destination) const {
  if (!destination.is_absolute() || overlaps(destination, root_) ||
      overlaps_resolved(destination, root_)) {
    return err(RemoteRepositoryError::unsafe_restore_path());
  }
  std::error_code ec;
  fs::create_directories(destination, ec);
  if (ec) return err(io_error(ec));
  auto priv = set_private_directory(destination);
  if (!priv) return err(std::move(priv).error());

  ReplicationEvidence evidence;
  evidence.completed_at = vyr::time::format_desktop(vyr::time::system_clock().now());
  // Objects first: a commit the copy publishes never names objects it lacks.
  auto objects = replicate_directory(root_ / "objects", destination / "objects", evidence);
  if (!objects) return err(std::move(objects).error());
  auto commits_copied = replicate_directory(root_ / "commits", destination / "commits", evidence);
  if (!commits_copied) return err(std::move(commits_copied).error());

  auto replica = TargetRepository::open(destination);
  if (!replica) return err(std::move(replica).error());
  auto listed = replica->commits();
  if (!listed) return err(std::move(listed).error());
  evidence.recovery_points = listed->size();
  return evidence;
}

}  // namespace vyr::repository
