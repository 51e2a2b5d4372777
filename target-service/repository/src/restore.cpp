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
#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "object_access.hpp"
#include "restore_seam.hpp"
#include "store_io.hpp"
#include "workers.hpp"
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
  // created (mode 0777 before the creation mask) when `create` is set, and
  // recorded with `order`.
  Result<int, RemoteRepositoryError> folder(std::span<const std::string_view> names, bool create,
                                            std::size_t order = 0) {
    std::size_t keep = 0;
    while (keep < names.size() && keep < names_.size() && names_[keep] == names[keep]) ++keep;
    names_.resize(keep);
    fds_.resize(keep);
    for (std::size_t i = keep; i < names.size(); ++i) {
      const int parent = i == 0 ? root_ : fds_[i - 1].get();
      const std::string name(names[i]);
      if (create) {
        if (::mkdirat(parent, name.c_str(), 0777) == 0) {
          created_.push_back({order, std::vector<std::string>(names.begin(), names.begin() + i + 1)});
        } else if (errno != EEXIST) {
          return err(RemoteRepositoryError::io_errno(errno));
        }
      }
      Fd fd(::openat(parent, name.c_str(), kFolderFlags));
      if (!fd) return err(folder_error(errno));
      names_.push_back(name);
      fds_.push_back(std::move(fd));
    }
    return names.empty() ? root_ : fds_.back().get();
  }

  // Removes the folders this walk created for entries after `order`, deepest
  // first; they hold nothing of the restore's. A folder someone else filled
  // meanwhile stays.
  void remove_created_after(std::size_t order) {
    for (auto it = created_.rbegin(); it != created_.rend() && it->order > order; ++it) {
      std::vector<std::string_view> parent(it->names.begin(), it->names.end() - 1);
      auto folder = this->folder(parent, false);
      if (folder) ::unlinkat(*folder, it->names.back().c_str(), AT_REMOVEDIR);
    }
  }

 private:
  struct Created {
    std::size_t order;
    std::vector<std::string> names;
  };

  int root_;
  std::vector<std::string> names_;
  std::vector<Fd> fds_;
  std::vector<Created> created_;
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

// One file of the restore: what its writer needs, and what it answers.
struct FileJob {
  std::size_t order = 0;  // position among the restored entries
  const ManifestEntry* entry = nullptr;
  Fd folder;              // a descriptor of its own for the file's folder
  std::string name;       // the final name
  std::string temp;       // the temporary name, in the same folder
  mode_t mode = 0;
  Fd file;  // the temporary file, from its writer to its flush
  // Set before `done`, read by the walking thread after it.
  std::optional<RemoteRepositoryError> error;
  bool done = false;
};

// Closes the job's temporary file and removes it.
RemoteRepositoryError discard(FileJob& job, RemoteRepositoryError e) {
  job.file.close();
  ::unlinkat(job.folder.get(), job.temp.c_str(), 0);
  return e;
}

// Writes the job's file under its temporary name and gives it its final
// mode; on failure the temporary file is removed. Write-back of each chunk
// starts as soon as it is written, so that the flush at the end finds little
// left to do and the disk is kept busy meanwhile.
Result<void, RemoteRepositoryError> write_file(const TargetRepository& repository, const RepositoryKeys& keys,
                                               FileJob& job, detail::ChunkPairScratch& scratch,
                                               const std::atomic<bool>& abandon) {
  const ManifestEntry& entry = *job.entry;
  // 0600 whatever the creation mask: the content may be private. O_EXCL
  // and O_NOFOLLOW refuse anything already at the name, a link included.
  job.file = Fd(::openat(job.folder.get(), job.temp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!job.file) return err(RemoteRepositoryError::io_errno(errno));
  const int fd = job.file.get();
  auto fail = [&](RemoteRepositoryError e) -> Result<void, RemoteRepositoryError> {
    return err(discard(job, std::move(e)));
  };

  std::uint64_t total = 0;
  // Chunks are read two at a time, their identifiers computed together, and
  // written in order.
  auto put = [&](const ManifestChunk& chunk,
                 Result<std::span<const std::uint8_t>, RemoteRepositoryError> content)
      -> Result<void, RemoteRepositoryError> {
    if (!content) return fail(std::move(content).error());
    // The same test as verification: the chunk holds what the manifest says.
    if (content->size() != chunk.plaintext_length) return fail(RemoteRepositoryError::invalid_commit());
    if (int e = files::write_all(
            fd, std::string_view(reinterpret_cast<const char*>(content->data()), content->size()))) {
      return fail(RemoteRepositoryError::io_errno(e));
    }
    // Only a hint: the flush is what makes the file durable.
    ::sync_file_range(fd, static_cast<off_t>(total), static_cast<off_t>(content->size()), SYNC_FILE_RANGE_WRITE);
    total += content->size();
    return {};
  };
  const std::vector<ManifestChunk>& chunks = entry.chunks;
  for (std::size_t i = 0; i < chunks.size(); i += 2) {
    // An earlier file failed: this one will never be put in place.
    if (abandon.load(std::memory_order_relaxed)) return fail(RemoteRepositoryError::io_errno(ECANCELED));
    if (i + 1 == chunks.size()) {
      if (auto done = put(chunks[i], detail::read_chunk(repository, keys, chunks[i].content_id, scratch.first));
          !done) {
        return done;
      }
      continue;
    }
    auto read = detail::read_chunk_pair(repository, keys, chunks[i].content_id, chunks[i + 1].content_id, scratch);
    if (auto done = put(chunks[i], std::move(read.first)); !done) return done;
    if (auto done = put(chunks[i + 1], std::move(read.second)); !done) return done;
  }
  if (total != entry.plaintext_length) return fail(RemoteRepositoryError::invalid_commit());
  if (::fchmod(fd, job.mode) != 0) return fail(RemoteRepositoryError::io_errno(errno));
  return {};
}

// Forces the written file to disk and closes it; on failure the temporary
// file is removed.
Result<void, RemoteRepositoryError> flush_file(FileJob& job) {
  if (int e = files::fsync_retrying(job.file.get())) return err(discard(job, RemoteRepositoryError::io_errno(e)));
  // Once on disk the file's pages are let go (only a hint): a restore of many
  // gigabytes then does not push everything else out of memory, and the next
  // file is written into the pages this one freed rather than into memory
  // never touched before, which costs the kernel far more to hand out.
  ::posix_fadvise(job.file.get(), 0, 0, POSIX_FADV_DONTNEED);
  if (int e = job.file.close()) return err(discard(job, RemoteRepositoryError::io_errno(e)));
  return {};
}

Result<void, RemoteRepositoryError> write_and_flush(const TargetRepository& repository, const RepositoryKeys& keys,
                                                    FileJob& job, detail::ChunkPairScratch& scratch,
                                                    const std::atomic<bool>& abandon) {
  auto written = write_file(repository, keys, job, scratch, abandon);
  if (!written) return written;
  return flush_file(job);
}

// One restore. The calling thread walks the entries in manifest order,
// creates the folders and hands each file to a writer thread, which hands
// it, written, to a flusher thread that forces it to disk; files are put in
// place (renamed) by the calling thread in manifest order, each once it is on
// disk. So the folders' chain is walked by one thread only, the writers
// never wait for the disk, at most a few files are in flight, and a failure
// leaves exactly what a restore in order would have left: every entry before
// the failing one, and nothing after it.
class Restorer {
 public:
  Restorer(const TargetRepository& repository, const RepositoryKeys& keys, Fd root,
           detail::RestoreThreads threads)
      : repository_(repository), keys_(keys), root_(std::move(root)), walk_(root_.get()) {
    if (threads.writers > 1 || threads.flushers > 0) {
      window_limit_ = 2 * static_cast<std::size_t>(threads.writers) + threads.flushers;
      // Flushers first: a writer looks at them. Without writers the walking
      // thread writes and flushes itself.
      start(flushers_, threads.flushers, [this] { flush(); });
      start(writers_, threads.writers, [this] { serve(); });
    }
  }

  ~Restorer() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    work_ready_.notify_all();
    flush_ready_.notify_all();
  }

  Restorer(const Restorer&) = delete;
  Restorer& operator=(const Restorer&) = delete;

  Result<void, RemoteRepositoryError> run(const std::vector<const ManifestEntry*>& entries, RestoreSummary& summary,
                                          std::vector<PendingDirectoryMode>& directory_modes) {
    for (std::size_t order = 0; order < entries.size(); ++order) {
      auto walked = walk(order, *entries[order], summary, directory_modes);
      if (!walked) {
        // Files before this entry are still restored, unless one of them fails first.
        auto earlier = settle(0, summary);
        if (!earlier) return give_up(std::move(earlier).error());
        return give_up({order, std::move(walked).error()});
      }
      auto settled = settle(window_limit_, summary);
      if (!settled) return give_up(std::move(settled).error());
    }
    auto settled = settle(0, summary);
    if (!settled) return give_up(std::move(settled).error());
    return {};
  }

  Result<void, RemoteRepositoryError> apply_modes(const std::vector<PendingDirectoryMode>& modes) {
    return apply_folder_modes(walk_, modes);
  }

 private:
  struct Failure {
    std::size_t order;
    RemoteRepositoryError error;
  };

  // A directory is made here; a file is handed to a writer.
  Result<void, RemoteRepositoryError> walk(std::size_t order, const ManifestEntry& entry, RestoreSummary& summary,
                                           std::vector<PendingDirectoryMode>& directory_modes) {
    auto names = entry.relative_path.empty() ? std::nullopt : entry_path_names(entry.relative_path);
    if (!names || names->empty()) return err(RemoteRepositoryError::unsafe_restore_path());
    if (entry.kind == ManifestEntryKind::Directory) {
      auto folder = walk_.folder(*names, true, order);
      if (!folder) return err(std::move(folder).error());
      // Applied once the folder's contents are in place: a read-only folder
      // would refuse them to anyone but the superuser.
      if (entry.unix_mode) directory_modes.push_back({entry.relative_path, *entry.unix_mode & 0777});
      ++summary.directories;
      return {};
    }
    const std::span<const std::string_view> all(*names);
    auto folder = walk_.folder(all.first(all.size() - 1), true, order);
    if (!folder) return err(std::move(folder).error());
    auto job = std::make_unique<FileJob>();
    job->order = order;
    job->entry = &entry;
    job->folder = Fd(::fcntl(*folder, F_DUPFD_CLOEXEC, 0));
    if (!job->folder) return err(RemoteRepositoryError::io_errno(errno));
    job->name = std::string(all.back());
    job->temp = temporary_name(temp_counter_++);
    // Set-user-id, set-group-id and sticky bits are never applied.
    job->mode = entry.unix_mode ? static_cast<mode_t>(*entry.unix_mode & 0777) : default_mode();
    FileJob* handed = job.get();
    window_.push_back(std::move(job));
    if (writers_.empty()) {
      auto written = write_and_flush(repository_, keys_, *handed, scratch_, abandon_);
      if (!written) handed->error = std::move(written).error();
      handed->done = true;
    } else {
      {
        std::lock_guard lock(mutex_);
        queue_.push_back(handed);
      }
      work_ready_.notify_one();
    }
    return {};
  }

  // Puts the finished files at the front of the window in place, and waits
  // for the front one while more than `keep` files are in flight.
  Result<void, Failure> settle(std::size_t keep, RestoreSummary& summary) {
    while (!window_.empty()) {
      FileJob& head = *window_.front();
      {
        std::unique_lock lock(mutex_);
        if (!head.done && window_.size() <= keep) return {};
        job_done_.wait(lock, [&] { return head.done; });
      }
      if (head.error) return err(Failure{head.order, std::move(*head.error)});
      if (auto hook = detail::before_rename_hook.load()) hook(head.entry->relative_path, head.temp);
      // renameat replaces a link at the final name itself, never its
      // target. A failed rename (a name this file system cannot hold, say)
      // leaves nothing behind.
      if (::renameat(head.folder.get(), head.temp.c_str(), head.folder.get(), head.name.c_str()) != 0) {
        const int e = errno;
        ::unlinkat(head.folder.get(), head.temp.c_str(), 0);
        return err(Failure{head.order, RemoteRepositoryError::io_errno(e)});
      }
      ++summary.files;
      summary.bytes += head.entry->plaintext_length;
      window_.pop_front();
    }
    return {};
  }

  // After a failure: the files after it are dropped (their writers stop
  // early), and so are the folders made for the entries after it.
  Result<void, RemoteRepositoryError> give_up(Failure failure) {
    abandon_.store(true, std::memory_order_relaxed);
    {
      std::unique_lock lock(mutex_);
      job_done_.wait(lock, [&] {
        for (const auto& job : window_) {
          if (!job->done) return false;
        }
        return true;
      });
    }
    for (const auto& job : window_) {
      // A writer that failed removed its own temporary file.
      if (!job->error) ::unlinkat(job->folder.get(), job->temp.c_str(), 0);
    }
    window_.clear();
    walk_.remove_created_after(failure.order);
    return err(std::move(failure.error));
  }

  // Starts up to `count` threads running `body`; a thread that cannot be
  // started is done without.
  template <class Body>
  static void start(std::vector<std::jthread>& threads, unsigned count, Body body) {
    for (unsigned i = 0; i < count; ++i) {
      try {
        threads.emplace_back(body);
      } catch (const std::system_error&) {
        break;
      }
    }
  }

  // Takes the next job of `queue` (nothing once the restore is over).
  FileJob* next(std::deque<FileJob*>& queue, std::condition_variable& ready) {
    std::unique_lock lock(mutex_);
    ready.wait(lock, [&] { return closing_ || !queue.empty(); });
    if (queue.empty()) return nullptr;
    FileJob* job = queue.front();
    queue.pop_front();
    return job;
  }

  void finish(FileJob& job, Result<void, RemoteRepositoryError> outcome) {
    {
      std::lock_guard lock(mutex_);
      if (!outcome) job.error = std::move(outcome).error();
      job.done = true;
    }
    job_done_.notify_all();
  }

  void serve() {
    // Two object files and two chunks' contents at a time, in memory reused
    // from chunk to chunk and from file to file.
    detail::ChunkPairScratch scratch;
    while (FileJob* job = next(queue_, work_ready_)) {
      if (flushers_.empty()) {
        finish(*job, write_and_flush(repository_, keys_, *job, scratch, abandon_));
        continue;
      }
      auto written = write_file(repository_, keys_, *job, scratch, abandon_);
      if (!written) {
        finish(*job, std::move(written));
        continue;
      }
      {
        std::lock_guard lock(mutex_);
        flush_queue_.push_back(job);
      }
      flush_ready_.notify_one();
    }
  }

  void flush() {
    while (FileJob* job = next(flush_queue_, flush_ready_)) finish(*job, flush_file(*job));
  }

  mode_t default_mode() {
    if (!default_mode_) default_mode_ = default_file_mode();
    return *default_mode_;
  }

  const TargetRepository& repository_;
  const RepositoryKeys& keys_;
  Fd root_;
  FolderWalk walk_;
  detail::ChunkPairScratch scratch_;  // the walking thread's, when it writes itself
  std::uint64_t temp_counter_ = 0;
  std::optional<mode_t> default_mode_;
  std::size_t window_limit_ = 0;
  std::atomic<bool> abandon_{false};

  std::mutex mutex_;
  std::condition_variable work_ready_;   // a job is queued, or the restore is over
  std::condition_variable flush_ready_;  // a written file is queued, or the restore is over
  std::condition_variable job_done_;     // a job is done, on disk or failed
  std::deque<FileJob*> queue_;           // handed over, not yet taken by a writer
  std::deque<FileJob*> flush_queue_;     // written, not yet taken by a flusher
  bool closing_ = false;
  std::deque<std::unique_ptr<FileJob>> window_;  // handed over, not yet in place: manifest order
  // Last: joined first, before anything they use is gone.
  std::vector<std::jthread> writers_;
  std::vector<std::jthread> flushers_;
};

Result<void, RemoteRepositoryError> restore_entries(const TargetRepository& repository,
                                                    const std::vector<const ManifestEntry*>& entries,
                                                    const RepositoryKeys& keys, Fd root, RestoreSummary& summary,
                                                    detail::RestoreThreads threads) {
  Restorer restorer(repository, keys, std::move(root), threads);
  std::vector<PendingDirectoryMode> modes;
  auto restored = restorer.run(entries, summary, modes);
  if (!restored) return restored;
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
  Restorer restorer(repository, keys, std::move(*root), detail::RestoreThreads{1, 0});
  return restorer.run({&entry}, summary, directory_modes);
}

Result<void, RemoteRepositoryError> apply_directory_modes(
    const fs::path& destination, const std::vector<PendingDirectoryMode>& directory_modes) {
  auto root = open_destination(destination);
  if (!root) return err(std::move(root).error());
  FolderWalk walk(root->get());
  return apply_folder_modes(walk, directory_modes);
}

Result<RestoreSummary, RemoteRepositoryError> TargetRepository::restore_snapshot(
    std::string_view commit_id, const RepositoryKeys& keys, const fs::path& destination,
    const Parallelism& parallelism) const {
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
  auto restored =
      restore_entries(*this, entries, keys, std::move(*root), summary, detail::restore_threads(parallelism));
  if (!restored) return err(std::move(restored).error());
  return summary;
}

Result<RestoreSummary, RemoteRepositoryError> TargetRepository::restore_snapshot_entry(
    std::string_view commit_id, std::string_view entry_path, const RepositoryKeys& keys,
    const fs::path& destination, const Parallelism& parallelism) const {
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
  auto restored =
      restore_entries(*this, entries, keys, std::move(*root), summary, detail::restore_threads(parallelism));
  if (!restored) return err(std::move(restored).error());
  return summary;
}

}  // namespace vyr::repository
