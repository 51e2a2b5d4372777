#include "vyr/repository/target_repository.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <system_error>


#include "store_io.hpp"
#include "vyr/common/files.hpp"
#include "vyr/common/text.hpp"

namespace vyr::repository {
namespace fs = std::filesystem;

namespace {

RemoteRepositoryError io_error(const std::error_code& ec) {
  return RemoteRepositoryError::io(ec.message());
}

}  // namespace

Result<TargetRepository, RemoteRepositoryError> TargetRepository::open(fs::path root) {
  for (const char* sub : {"objects", "commits", "staging"}) {
    std::error_code ec;
    fs::create_directories(root / sub, ec);
    if (ec) return err(io_error(ec));
  }
  auto priv = set_private_directory(root);
  if (!priv) return err(std::move(priv).error());
  return TargetRepository(std::move(root));
}

Result<fs::path, RemoteRepositoryError> TargetRepository::commit_path(
    std::string_view commit_id) const {
  if (!is_commit_id(commit_id)) return err(RemoteRepositoryError::invalid_identifier());
  return root_ / "commits" / (std::string(commit_id) + ".json");
}

Result<fs::path, RemoteRepositoryError> TargetRepository::object_path(
    std::string_view content_id) const {
  if (!is_lower_hex64(content_id)) return err(RemoteRepositoryError::invalid_identifier());
  return root_ / "objects" / std::string(content_id.substr(0, 2)) /
         (std::string(content_id) + ".vyrobj");
}

bool TargetRepository::has_object(std::string_view content_id) const {
  auto path = object_path(content_id);
  if (!path) return false;
  struct stat st {};
  return ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::string, RemoteRepositoryError> TargetRepository::read_object_bytes(
    std::string_view content_id) const {
  auto path = object_path(content_id);
  if (!path) return err(std::move(path).error());
  auto bytes = detail::read_file(*path);
  if (!bytes) {
    if (bytes.error() == ENOENT) {
      return err(RemoteRepositoryError::missing_object(std::string(content_id)));
    }
    return err(RemoteRepositoryError::io_errno(bytes.error()));
  }
  return std::move(*bytes);
}

Result<TargetCommit, RemoteRepositoryError> TargetRepository::read_commit(
    std::string_view commit_id) const {
  auto path = commit_path(commit_id);
  if (!path) return err(std::move(path).error());
  auto bytes = detail::read_file(*path);
  if (!bytes) return err(RemoteRepositoryError::io_errno(bytes.error()));
  auto commit = parse_commit(*bytes);
  if (!commit) return err(std::move(commit).error());
  auto valid = validate_commit(*commit);
  if (!valid) return err(std::move(valid).error());
  return std::move(*commit);
}

Result<std::vector<TargetCommit>, RemoteRepositoryError> TargetRepository::commits() const {
  std::vector<TargetCommit> out;
  std::error_code ec;
  fs::directory_iterator it(root_ / "commits", ec);
  if (ec) return err(io_error(ec));
  for (const fs::directory_iterator end; it != end; it.increment(ec)) {
    if (ec) return err(io_error(ec));
    // The type comes from the entry itself: a link is never followed.
    fs::file_status status = it->symlink_status(ec);
    if (ec) return err(io_error(ec));
    if (!fs::is_regular_file(status)) continue;
    // Temporary files end in ".partial", other names are not ours.
    if (it->path().extension() != ".json") continue;

    auto bytes = detail::read_file(it->path());
    if (!bytes) return err(RemoteRepositoryError::io_errno(bytes.error()));
    auto commit = parse_commit(*bytes);
    if (!commit) return err(std::move(commit).error());
    auto valid = validate_commit(*commit);
    if (!valid) return err(std::move(valid).error());
    out.push_back(std::move(*commit));
  }
  if (ec) return err(io_error(ec));
  // Ordered by the text, never parsed: the first is the latest recovery point.
  std::stable_sort(out.begin(), out.end(), [](const TargetCommit& a, const TargetCommit& b) {
    return a.committed_at > b.committed_at;
  });
  return out;
}

Result<void, RemoteRepositoryError> write_atomic(const fs::path& target, std::string_view bytes) {
  const fs::path parent = target.parent_path();
  if (parent.empty()) return err(RemoteRepositoryError::unsafe_restore_path());
  std::error_code ec;
  fs::create_directories(parent, ec);
  if (ec) return err(io_error(ec));
  const std::string name = target.filename().string();
  if (name.empty() || name == "." || name == ".." || !vyr::text::is_valid_utf8(name)) {
    return err(RemoteRepositoryError::unsafe_restore_path());
  }
  vyr::files::WriteOptions options;
  options.durable = true;  // the file before the rename, its folder after it
  options.temp_suffix = ".partial";
  auto written = vyr::files::write_private_atomic(target, bytes, options);
  if (!written) return err(RemoteRepositoryError::io(written.error().system_message));
  return {};
}

Result<void, RemoteRepositoryError> set_private_directory(const fs::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return err(RemoteRepositoryError::io_errno(errno));
  if (::chmod(path.c_str(), 0700) != 0) return err(RemoteRepositoryError::io_errno(errno));
  return {};
}

}  // namespace vyr::repository
