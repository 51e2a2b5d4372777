// Restoring committed recovery points, whole or one entry, into a folder.
//
// The destination is opened once, as a folder and without following a link,
// and everything below it is reached from that descriptor with openat,
// mkdirat and renameat, each folder opened O_NOFOLLOW | O_DIRECTORY: a link
// planted inside the destination while a restore runs is refused, never
// followed, so nothing outside the destination is created or changed. A
// file is written under a temporary name that no manifest entry can have,
// created 0600, given its final mode and forced to disk before it is renamed
// into place: no other user can read a private file while it is restored,
// and nothing incomplete ever stands under a final name.
#include "vyr/repository/restore.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "object_access.hpp"
#include "restore_seam.hpp"
#include "store_io.hpp"
#include "vyr/common/files.hpp"
#include "vyr/repository/target_repository.hpp"

namespace vyr::repository {
namespace fs = std::filesystem;

namespace detail {
namespace {
std::atomic<BeforeRenameHook> before_rename_hook{nullptr};
}  // namespace

void set_before_rename_hook(BeforeRenameHook hook) { before_rename_hook.store(hook); }
}  // namespace detail

namespace {

using detail::Fd;

RemoteRepositoryError io_error(const std::error_code& ec) {
  return RemoteRepositoryError::io(ec.message());
}

// A folder that is a link or not a folder was put there by someone else.
RemoteRepositoryError folder_error(int e) {
  if (e == ELOOP || e == ENOTDIR) return RemoteRepositoryError::unsafe_restore_path();
  return RemoteRepositoryError::io_errno(e);
}

constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

// The temporary names of restored files hold a backslash, which no manifest
// path may hold, so they never collide with an entry, and they are short, so
// a name as long as the file system allows still has one.
std::string temporary_name(std::uint64_t counter) {
  return ".vyr-restoring\\" + std::to_string(counter);
}

// The mode a file gets when its entry records none: what creating it with
// 0666 would have given. The mask is read without changing it (umask() would
// change it for every thread for a moment).
mode_t default_file_mode() {
  mode_t mask = 022;
  bool known = false;
  if (FILE* status = std::fopen("/proc/self/status", "re")) {
    char line[256];
    while (std::fgets(line, sizeof line, status)) {
      if (std::strncmp(line, "Umask:", 6) == 0) {
        mask = static_cast<mode_t>(std::strtoul(line + 6, nullptr, 8));
        known = true;
        break;
      }
    }
    std::fclose(status);
  }
  if (!known) {
    mask = ::umask(022);
    ::umask(mask);
  }
  return 0666 & ~mask;
}

// Opens the destination itself as a folder, never through a link at its
// last component.
Result<Fd, RemoteRepositoryError> open_destination(const fs::path& destination) {
  Fd fd(::open(destination.c_str(), kFolderFlags));
  if (!fd) return err(folder_error(errno));
  return fd;
}

// The chain of folders below the destination that the last entry used, kept
// open: entries come in path order, so consecutive entries mostly share it.
class FolderWalk {
 public:
  explicit FolderWalk(int root) : root_(root) {}

  // The folder reached by `names` from the destination; missing folders are
  // created (mode 0777 before the creation mask) when `create` is set.
  Result<int, RemoteRepositoryError> folder(std::span<const std::string_view> names, bool create) {
    std::size_t keep = 0;
    while (keep < names.size() && keep < names_.size() && names_[keep] == names[keep]) ++keep;
    names_.resize(keep);
    fds_.resize(keep);
    for (std::size_t i = keep; i < names.size(); ++i) {
      const int parent = i == 0 ? root_ : fds_[i - 1].get();
      const std::string name(names[i]);
      if (create && ::mkdirat(parent, name.c_str(), 0777) != 0 && errno != EEXIST) {
        return err(RemoteRepositoryError::io_errno(errno));
      }
      Fd fd(::openat(parent, name.c_str(), kFolderFlags));
      if (!fd) return err(folder_error(errno));
      names_.push_back(name);
      fds_.push_back(std::move(fd));
    }
    return names.empty() ? root_ : fds_.back().get();
  }

 private:
  int root_;
  std::vector<std::string> names_;
  std::vector<Fd> fds_;
};

// Deepest first: manifest order puts a folder before everything below it,
// so the reverse order reaches every folder while its parent is still
// searchable.
Result<void, RemoteRepositoryError> apply_folder_modes(FolderWalk& walk,
                                                       const std::vector<PendingDirectoryMode>& modes) {
  for (auto it = modes.rbegin(); it != modes.rend(); ++it) {
    auto names = entry_path_names(it->relative_path);
    if (!names || names->empty()) return err(RemoteRepositoryError::unsafe_restore_path());
    auto folder = walk.folder(*names, false);
    if (!folder) return err(std::move(folder).error());
    if (::fchmod(*folder, it->mode) != 0) return err(RemoteRepositoryError::io_errno(errno));
  }
  return {};
}

// One restore: the destination's descriptor, the open folders, and memory
// for one object file and one chunk's content, reused from chunk to chunk
// and from file to file.
class Restorer {
 public:
  Restorer(const TargetRepository& repository, const RepositoryKeys& keys, Fd root)
      : repository_(repository), keys_(keys), root_(std::move(root)), walk_(root_.get()) {}

  Result<void, RemoteRepositoryError> entry(const ManifestEntry& entry, RestoreSummary& summary,
                                            std::vector<PendingDirectoryMode>& directory_modes) {
    auto names = entry.relative_path.empty() ? std::nullopt : entry_path_names(entry.relative_path);
    if (!names || names->empty()) return err(RemoteRepositoryError::unsafe_restore_path());
    if (entry.kind == ManifestEntryKind::Directory) {
      auto folder = walk_.folder(*names, true);
      if (!folder) return err(std::move(folder).error());
      // Applied once the folder's contents are in place: a read-only folder
      // would refuse them to anyone but the superuser.
      if (entry.unix_mode) directory_modes.push_back({entry.relative_path, *entry.unix_mode & 0777});
      ++summary.directories;
      return {};
    }
    const std::span<const std::string_view> all(*names);
    auto folder = walk_.folder(all.first(all.size() - 1), true);
    if (!folder) return err(std::move(folder).error());
    return file(entry, *folder, std::string(all.back()), summary);
  }

  Result<void, RemoteRepositoryError> apply_modes(const std::vector<PendingDirectoryMode>& modes) {
    return apply_folder_modes(walk_, modes);
  }

 private:
  Result<void, RemoteRepositoryError> file(const ManifestEntry& entry, int folder, const std::string& name,
                                           RestoreSummary& summary) {
    const std::string temp = temporary_name(temp_counter_++);
    // 0600 whatever the creation mask: the content may be private. O_EXCL
    // and O_NOFOLLOW refuse anything already at the name, a link included.
    Fd fd(::openat(folder, temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!fd) return err(RemoteRepositoryError::io_errno(errno));
    auto fail = [&](RemoteRepositoryError e) -> Result<void, RemoteRepositoryError> {
      fd.close();
      ::unlinkat(folder, temp.c_str(), 0);
      return err(std::move(e));
    };

    std::uint64_t total = 0;
    for (const ManifestChunk& chunk : entry.chunks) {
      auto bytes = detail::read_object_into(repository_, chunk.content_id.to_text(), file_);
      if (!bytes) return fail(std::move(bytes).error());
      auto content = detail::open_chunk_file(keys_, *bytes, chunk.content_id, scratch_);
      if (!content) return fail(std::move(content).error());
      // The same test as verification: the chunk holds what the manifest says.
      if (content->size() != chunk.plaintext_length) return fail(RemoteRepositoryError::invalid_commit());
      if (int e = files::write_all(
              fd.get(), std::string_view(reinterpret_cast<const char*>(content->data()), content->size()))) {
        return fail(RemoteRepositoryError::io_errno(e));
      }
      total += content->size();
    }
    if (total != entry.plaintext_length) return fail(RemoteRepositoryError::invalid_commit());
    // Set-user-id, set-group-id and sticky bits are never applied.
    const mode_t mode = entry.unix_mode ? static_cast<mode_t>(*entry.unix_mode & 0777) : default_mode();
    if (::fchmod(fd.get(), mode) != 0) return fail(RemoteRepositoryError::io_errno(errno));
    if (int e = files::fsync_retrying(fd.get())) return fail(RemoteRepositoryError::io_errno(e));
    if (int e = fd.close()) return fail(RemoteRepositoryError::io_errno(e));

    if (auto hook = detail::before_rename_hook.load()) hook(entry.relative_path, temp);
    // renameat replaces a link at the final name itself, never its target.
    // A failed rename (a name this file system cannot hold, say) leaves
    // nothing behind.
    if (::renameat(folder, temp.c_str(), folder, name.c_str()) != 0) {
      return fail(RemoteRepositoryError::io_errno(errno));
    }
    ++summary.files;
    summary.bytes += total;
    return {};
  }

  mode_t default_mode() {
    if (!default_mode_) default_mode_ = default_file_mode();
    return *default_mode_;
  }

  const TargetRepository& repository_;
  const RepositoryKeys& keys_;
  Fd root_;
  FolderWalk walk_;
  std::vector<char> file_;
  detail::ChunkScratch scratch_;
  std::uint64_t temp_counter_ = 0;
  std::optional<mode_t> default_mode_;
};

Result<void, RemoteRepositoryError> restore_entries(const TargetRepository& repository,
                                                    const std::vector<const ManifestEntry*>& entries,
                                                    const RepositoryKeys& keys, Fd root,
                                                    RestoreSummary& summary) {
  Restorer restorer(repository, keys, std::move(root));
  std::vector<PendingDirectoryMode> modes;
  for (const ManifestEntry* entry : entries) {
    auto restored = restorer.entry(*entry, summary, modes);
    if (!restored) return restored;
  }
  return restorer.apply_modes(modes);
}

// The destination, created when missing, opened as a folder (never through a
// link) and required to be empty.
Result<Fd, RemoteRepositoryError> open_restore_root(const fs::path& destination) {
  struct stat st {};
  if (::lstat(destination.c_str(), &st) != 0) {
    if (errno != ENOENT) return err(RemoteRepositoryError::io_errno(errno));
    std::error_code ec;
    fs::create_directories(destination, ec);
    if (ec) return err(io_error(ec));
  }
  auto root = open_destination(destination);
  if (!root) return root;
  Fd listing(::dup(root->get()));
  if (!listing) return err(RemoteRepositoryError::io_errno(errno));
  DIR* dir = ::fdopendir(listing.get());
  if (dir == nullptr) return err(RemoteRepositoryError::io_errno(errno));
  listing.release();
  bool empty = true;
  errno = 0;
  while (const dirent* e = ::readdir(dir)) {
    if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0) {
      empty = false;
      break;
    }
  }
  const int listing_error = errno;
  ::closedir(dir);
  if (empty && listing_error != 0) return err(RemoteRepositoryError::io_errno(listing_error));
  if (!empty) return err(RemoteRepositoryError::unsafe_restore_path());
  return root;
}

}  // namespace

std::optional<std::vector<std::string_view>> entry_path_names(std::string_view path) {
  if (!path.empty() && path.front() == '/') return std::nullopt;
  std::vector<std::string_view> names;
  std::size_t start = 0;
  bool first = true;
  while (start <= path.size()) {
    std::size_t slash = path.find('/', start);
    if (slash == std::string_view::npos) slash = path.size();
    const std::string_view part = path.substr(start, slash - start);
    if (part == ".." || (part == "." && first)) return std::nullopt;
    first = false;
    if (!part.empty() && part != ".") names.push_back(part);
    start = slash + 1;
  }
  return names;
}

bool is_safe_entry_path(std::string_view path) { return entry_path_names(path).has_value(); }

Result<void, RemoteRepositoryError> prepare_restore_root(const fs::path& destination) {
  auto root = open_restore_root(destination);
  if (!root) return err(std::move(root).error());
  return {};
}

Result<void, RemoteRepositoryError> restore_manifest_entry(
    const TargetRepository& repository, const ManifestEntry& entry, const RepositoryKeys& keys,
    const fs::path& destination, RestoreSummary& summary,
    std::vector<PendingDirectoryMode>& directory_modes) {
  auto root = open_destination(destination);
  if (!root) return err(std::move(root).error());
  Restorer restorer(repository, keys, std::move(*root));
  return restorer.entry(entry, summary, directory_modes);
}

Result<void, RemoteRepositoryError> apply_directory_modes(
    const fs::path& destination, const std::vector<PendingDirectoryMode>& directory_modes) {
  auto root = open_destination(destination);
  if (!root) return err(std::move(root).error());
  FolderWalk walk(root->get());
  return apply_folder_modes(walk, directory_modes);
}

Result<RestoreSummary, RemoteRepositoryError> TargetRepository::restore_snapshot(
    std::string_view commit_id, const RepositoryKeys& keys, const fs::path& destination) const {
  // The destination is prepared before anything is read.
  auto root = open_restore_root(destination);
  if (!root) return err(std::move(root).error());
  auto commit = read_commit(commit_id);
  if (!commit) return err(std::move(commit).error());
  auto manifest = open_commit_manifest(*commit, keys);
  if (!manifest) return err(std::move(manifest).error());

  std::vector<const ManifestEntry*> entries;
  entries.reserve(manifest->entries.size());
  for (const ManifestEntry& e : manifest->entries) entries.push_back(&e);
  RestoreSummary summary{std::string(commit_id), 0, 0, 0};
  auto restored = restore_entries(*this, entries, keys, std::move(*root), summary);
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
  auto root = open_restore_root(destination);
  if (!root) return err(std::move(root).error());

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
  auto restored = restore_entries(*this, entries, keys, std::move(*root), summary);
  if (!restored) return err(std::move(restored).error());
  return summary;
}

}  // namespace vyr::repository
