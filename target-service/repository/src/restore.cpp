// Restoring committed recovery points, whole or one entry, into a folder.
#include "vyr/repository/restore.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "object_access.hpp"
#include "store_io.hpp"
#include "vyr/common/files.hpp"
#include "vyr/repository/target_repository.hpp"

namespace vyr::repository {
namespace fs = std::filesystem;

namespace {

RemoteRepositoryError io_error(const std::error_code& ec) {
  return RemoteRepositoryError::io(ec.message());
}

// report.tar.gz -> report.tar.vyr-restoring; .profile -> .profile.vyr-restoring.
fs::path restoring_path(const fs::path& target) {
  const std::string name = target.filename().string();
  const std::size_t dot = name.rfind('.');
  std::string temp = (dot == std::string::npos || dot == 0) ? name + ".vyr-restoring"
                                                            : name.substr(0, dot) + ".vyr-restoring";
  return target.parent_path() / temp;
}

// One object file and one chunk's content at a time, in memory reused from
// chunk to chunk and from file to file.
struct ChunkMemory {
  std::vector<char> file;
  detail::ChunkScratch scratch;
};

Result<void, RemoteRepositoryError> restore_file(const TargetRepository& repository,
                                                 const ManifestEntry& entry,
                                                 const RepositoryKeys& keys, const fs::path& target,
                                                 RestoreSummary& summary, ChunkMemory& memory) {
  std::error_code ec;
  fs::create_directories(target.parent_path(), ec);
  if (ec) return err(io_error(ec));

  const fs::path temp = restoring_path(target);
  int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return err(RemoteRepositoryError::io_errno(errno));
  auto fail = [&](RemoteRepositoryError e) -> Result<void, RemoteRepositoryError> {
    if (fd >= 0) ::close(fd);
    ::unlink(temp.c_str());
    return err(std::move(e));
  };

  std::uint64_t total = 0;
  for (const ManifestChunk& chunk : entry.chunks) {
    auto file = detail::read_object_into(repository, chunk.content_id.to_text(), memory.file);
    if (!file) return fail(std::move(file).error());
    auto content = detail::open_chunk_file(keys, *file, chunk.content_id, memory.scratch);
    if (!content) return fail(std::move(content).error());
    // The same test as verification: the chunk holds what the manifest says.
    if (content->size() != chunk.plaintext_length) return fail(RemoteRepositoryError::invalid_commit());
    if (int e = files::write_all(
            fd, std::string_view(reinterpret_cast<const char*>(content->data()), content->size()))) {
      return fail(RemoteRepositoryError::io_errno(e));
    }
    total += content->size();
  }
  if (int e = files::fsync_retrying(fd)) return fail(RemoteRepositoryError::io_errno(e));
  int closed = ::close(fd);
  fd = -1;
  if (closed != 0) return fail(RemoteRepositoryError::io_errno(errno));
  if (total != entry.plaintext_length) return fail(RemoteRepositoryError::invalid_commit());

  if (::rename(temp.c_str(), target.c_str()) != 0) {
    return err(RemoteRepositoryError::io_errno(errno));
  }
  // Set-user-id, set-group-id and sticky bits are never applied.
  if (entry.unix_mode && ::chmod(target.c_str(), *entry.unix_mode & 0777) != 0) {
    return err(RemoteRepositoryError::io_errno(errno));
  }
  ++summary.files;
  summary.bytes += total;
  return {};
}

Result<void, RemoteRepositoryError> restore_entry(const TargetRepository& repository, const ManifestEntry& entry,
                                                  const RepositoryKeys& keys, const fs::path& destination,
                                                  RestoreSummary& summary,
                                                  std::vector<PendingDirectoryMode>& directory_modes,
                                                  ChunkMemory& memory) {
  if (entry.relative_path.empty() || !is_safe_entry_path(entry.relative_path)) {
    return err(RemoteRepositoryError::unsafe_restore_path());
  }
  const fs::path target = destination / entry.relative_path;
  if (entry.kind == ManifestEntryKind::Directory) {
    std::error_code ec;
    fs::create_directories(target, ec);
    if (ec) return err(io_error(ec));
    // Applied once the folder's contents are in place: a read-only folder
    // would refuse them to anyone but the superuser.
    if (entry.unix_mode) directory_modes.push_back({target, *entry.unix_mode & 0777});
    ++summary.directories;
    return {};
  }
  return restore_file(repository, entry, keys, target, summary, memory);
}

Result<void, RemoteRepositoryError> restore_entries(
    const TargetRepository& repository, const std::vector<const ManifestEntry*>& entries,
    const RepositoryKeys& keys, const fs::path& destination, RestoreSummary& summary) {
  std::vector<PendingDirectoryMode> modes;
  ChunkMemory memory;
  for (const ManifestEntry* entry : entries) {
    auto restored = restore_entry(repository, *entry, keys, destination, summary, modes, memory);
    if (!restored) return restored;
  }
  return apply_directory_modes(modes);
}

}  // namespace

bool is_safe_entry_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') return false;
  std::size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    std::string_view part = path.substr(start, slash - start);
    if (part == ".." || (part == "." && first)) return false;
    first = false;
    start = slash + 1;
  }
  return true;
}

Result<void, RemoteRepositoryError> prepare_restore_root(const fs::path& destination) {
  struct stat st {};
  if (::stat(destination.c_str(), &st) != 0) {
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return err(io_error(ec));
    return {};
  }
  if (::lstat(destination.c_str(), &st) != 0) return err(RemoteRepositoryError::io_errno(errno));
  if (!S_ISDIR(st.st_mode)) return err(RemoteRepositoryError::unsafe_restore_path());
  std::error_code ec;
  fs::directory_iterator it(destination, ec);
  if (ec) return err(io_error(ec));
  if (it != fs::directory_iterator()) return err(RemoteRepositoryError::unsafe_restore_path());
  return {};
}

Result<void, RemoteRepositoryError> restore_manifest_entry(
    const TargetRepository& repository, const ManifestEntry& entry, const RepositoryKeys& keys,
    const fs::path& destination, RestoreSummary& summary,
    std::vector<PendingDirectoryMode>& directory_modes) {
  ChunkMemory memory;
  return restore_entry(repository, entry, keys, destination, summary, directory_modes, memory);
}

Result<void, RemoteRepositoryError> apply_directory_modes(
    const std::vector<PendingDirectoryMode>& directory_modes) {
  // Manifest order puts a folder before everything below it, so the reverse
  // order reaches every folder while its parent is still searchable.
  for (auto it = directory_modes.rbegin(); it != directory_modes.rend(); ++it) {
    if (::chmod(it->path.c_str(), it->mode) != 0) {
      return err(RemoteRepositoryError::io_errno(errno));
    }
  }
  return {};
}

Result<RestoreSummary, RemoteRepositoryError> TargetRepository::restore_snapshot(
    std::string_view commit_id, const RepositoryKeys& keys, const fs::path& destination) const {
  // The destination is prepared before anything is read.
  auto prepared = prepare_restore_root(destination);
  if (!prepared) return err(std::move(prepared).error());
  auto commit = read_commit(commit_id);
  if (!commit) return err(std::move(commit).error());
  auto manifest = open_commit_manifest(*commit, keys);
  if (!manifest) return err(std::move(manifest).error());

  std::vector<const ManifestEntry*> entries;
  entries.reserve(manifest->entries.size());
  for (const ManifestEntry& e : manifest->entries) entries.push_back(&e);
  RestoreSummary summary{std::string(commit_id), 0, 0, 0};
  auto restored = restore_entries(*this, entries, keys, destination, summary);
  if (!restored) return err(std::move(restored).error());
  return summary;
}

Result<RestoreSummary, RemoteRepositoryError> TargetRepository::restore_snapshot_entry(
    std::string_view commit_id, std::string_view entry_path, const RepositoryKeys& keys,
    const fs::path& destination) const {
  auto commit = read_commit(commit_id);
  if (!commit) return err(std::move(commit).error());
  auto manifest = open_commit_manifest(*commit, keys);
  if (!manifest) return err(std::move(manifest).error());

  const ManifestEntry* found = nullptr;
  for (const ManifestEntry& e : manifest->entries) {
    if (e.relative_path == entry_path) {
      found = &e;
      break;
    }
  }
  if (found == nullptr) return err(RemoteRepositoryError::unsafe_restore_path());
  auto prepared = prepare_restore_root(destination);
  if (!prepared) return err(std::move(prepared).error());

  std::vector<const ManifestEntry*> entries;
  if (found->kind == ManifestEntryKind::Directory) {
    const std::string below = std::string(entry_path) + "/";
    for (const ManifestEntry& e : manifest->entries) {
      if (e.relative_path == entry_path || e.relative_path.starts_with(below)) {
        entries.push_back(&e);
      }
    }
  } else {
    entries.push_back(found);
  }
  RestoreSummary summary{std::string(commit_id), 0, 0, 0};
  auto restored = restore_entries(*this, entries, keys, destination, summary);
  if (!restored) return err(std::move(restored).error());
  return summary;
}

}  // namespace vyr::repository
