#include "vyr/repository/target_repository.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <system_error>


#include "object_access.hpp"
#include "store_io.hpp"
#include "vyr/common/files.hpp"
#include "vyr/common/heap.hpp"
#include "vyr/common/text.hpp"

namespace vyr::repository {
namespace fs = std::filesystem;

namespace {

RemoteRepositoryError io_error(const std::error_code& ec) {
  return RemoteRepositoryError::io(ec.message());
}

// A commit file read, parsed and checked, and tied to the identifier it is
// read by: a commit file copied over another one, or one whose recorded
// identifier was changed, answers for no identifier at all.
Result<std::string, RemoteRepositoryError> read_commit_bytes(const fs::path& path) {
  auto bytes = detail::read_file(path, detail::kMaxCommitFileBytes);
  if (!bytes) {
    if (bytes.error() == EFBIG) return err(RemoteRepositoryError::invalid_metadata());
    return err(RemoteRepositoryError::io_errno(bytes.error()));
  }
  return std::move(*bytes);
}

Result<TargetCommit, RemoteRepositoryError> load_commit_file(const fs::path& path,
                                                             std::string_view expected_id) {
  auto bytes = read_commit_bytes(path);
  if (!bytes) return err(std::move(bytes).error());
  auto commit = parse_commit(*bytes);
  if (!commit) return err(std::move(commit).error());
  auto valid = validate_commit(*commit);
  if (!valid) return err(std::move(valid).error());
  if (commit->commit_id != expected_id) return err(RemoteRepositoryError::invalid_commit());
  return std::move(*commit);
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

Result<TargetRepository, RemoteRepositoryError> TargetRepository::open_existing(fs::path root) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return err(ec ? io_error(ec) : RemoteRepositoryError::io("not a folder"));
  for (const char* sub : {"objects", "commits", "staging"}) {
    // Without parents: a root that vanished since the test is not made again.
    fs::create_directory(root / sub, ec);
    if (ec) return err(io_error(ec));
  }
  auto priv = set_private_directory(root);
  if (!priv) return err(std::move(priv).error());
  return TargetRepository(std::move(root));
}

namespace {

constexpr const char* kStoreLockName = ".store.lock";
// No writer lives this long: a temporary file older than this was left by a
// write that died.
constexpr auto kStaleAfter = std::chrono::hours(1);

void remove_stale_partials_in(const fs::path& folder, fs::file_time_type older_than) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".partial")) continue;
    std::error_code type_ec;
    if (!it->is_regular_file(type_ec) || it->is_symlink(type_ec)) continue;
    const auto written = fs::last_write_time(it->path(), type_ec);
    if (type_ec || written >= older_than) continue;
    fs::remove(it->path(), type_ec);
  }
}

// Removes the temporaries in `folder` that no writer owns: every one when no
// writer is at work (`idle`), else those whose writing process is gone.
void remove_unowned_partials_in(const fs::path& folder, bool idle) {
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (!name.ends_with(".partial")) continue;
    std::error_code type_ec;
    if (it->is_symlink(type_ec) || !it->is_regular_file(type_ec)) continue;
    if (!idle) {
      const auto writer = vyr::files::temporary_writer(name, ".partial");
      if (!writer || !vyr::files::process_gone(*writer)) continue;
    }
    fs::remove(it->path(), type_ec);
  }
}

}  // namespace

namespace detail {

Result<vyr::files::FileLock, RemoteRepositoryError> hold_store_lock(const fs::path& root) {
  auto lock = vyr::files::FileLock::acquire(root / kStoreLockName, vyr::files::FileLock::Mode::Shared);
  if (!lock) return err(RemoteRepositoryError::io_errno(lock.error()));
  return std::move(*lock);
}

}  // namespace detail

Result<TargetRepository, RemoteRepositoryError> TargetRepository::open_for_storing(fs::path root) {
  auto repository = open(std::move(root));
  if (!repository) return repository;
  // Best effort: a sweep that cannot run now runs at the next opening.
  auto sweep = vyr::files::FileLock::try_acquire(repository->root_ / kStoreLockName);
  if (!sweep) return repository;
  const auto older_than = fs::file_time_type::clock::now() - kStaleAfter;
  remove_stale_partials_in(repository->root_ / "commits", older_than);
  std::error_code ec;
  for (fs::directory_iterator it(repository->root_ / "objects", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_symlink(type_ec) || !it->is_directory(type_ec)) continue;
    remove_stale_partials_in(it->path(), older_than);
  }
  return repository;
}

void TargetRepository::remove_unowned_partials() const {
  // Every writer holds the store lock shared while it writes: holding it
  // alone proves that no temporary file has a writer.
  auto sweep = vyr::files::FileLock::try_acquire(root_ / kStoreLockName);
  const bool idle = sweep.ok();
  remove_unowned_partials_in(root_ / "commits", idle);
  std::error_code ec;
  for (fs::directory_iterator it(root_ / "objects", ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code type_ec;
    if (it->is_symlink(type_ec) || !it->is_directory(type_ec)) continue;
    remove_unowned_partials_in(it->path(), idle);
  }
}

Result<fs::path, RemoteRepositoryError> TargetRepository::commit_path(
    std::string_view commit_id) const {
  if (!is_commit_id(commit_id)) return err(RemoteRepositoryError::invalid_identifier());
  return root_ / "commits" / (std::string(commit_id) + ".json");
}

Result<fs::path, RemoteRepositoryError> encoded_object_path(const fs::path& root, std::string_view content_id) {
  if (!is_lower_hex64(content_id)) return err(RemoteRepositoryError::invalid_identifier());
  return root / "objects" / std::string(content_id.substr(0, 2)) / (std::string(content_id) + ".vyrobj");
}

Result<fs::path, RemoteRepositoryError> TargetRepository::object_path(
    std::string_view content_id) const {
  return encoded_object_path(root_, content_id);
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
  auto bytes = detail::read_file(*path, detail::kMaxObjectFileBytes);
  if (!bytes) return err(detail::object_read_error(bytes.error(), content_id));
  return std::move(*bytes);
}

Result<TargetCommit, RemoteRepositoryError> TargetRepository::read_commit(
    std::string_view commit_id) const {
  auto path = commit_path(commit_id);
  if (!path) return err(std::move(path).error());
  return load_commit_file(*path, commit_id);
}

Result<CommitObjects, RemoteRepositoryError> TargetRepository::read_commit_objects(
    std::string_view commit_id) const {
  auto path = commit_path(commit_id);
  if (!path) return err(std::move(path).error());
  auto commit = [&]() -> Result<CommitObjects, RemoteRepositoryError> {
    auto bytes = read_commit_bytes(*path);
    if (!bytes) return err(std::move(bytes).error());
    return parse_commit_objects(*bytes);
  }();
  if (!commit) return commit;
  if (commit->record.commit_id != commit_id) return err(RemoteRepositoryError::invalid_commit());
  // The file's text is gone: its pages go back before the list is used.
  heap::release_freed();
  return commit;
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

    const std::string name = it->path().filename().string();
    auto commit = load_commit_file(it->path(), it->path().stem().string());
    if (!commit) return err(std::move(commit).error().in_file("commits/" + vyr::text::utf8_lossy(name)));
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
