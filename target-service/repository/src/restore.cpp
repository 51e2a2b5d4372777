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
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "commit_manifest.hpp"
#include "object_access.hpp"
#include "restore_seam.hpp"
#include "store_io.hpp"
#include "workers.hpp"
#include "vyr/common/files.hpp"
#include "vyr/common/heap.hpp"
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

// An opened folder below the destination, shared by the files restored into
// it: each file does not need a descriptor of its own.
using SharedFd = std::shared_ptr<const Fd>;

// The chain of folders below the destination that the last entry used, kept
// open: entries come in path order, so consecutive entries mostly share it.
class FolderWalk {
 public:
  explicit FolderWalk(SharedFd root) : root_(std::move(root)) {}

  // The folder reached by `names` from the destination; missing folders are
  // created (mode 0777 before the creation mask) when `create` is set, and
  // recorded with `order`; the folder each was created in is handed to
  // `created_in` (when set), whose entry must reach the disk too.
  Result<SharedFd, RemoteRepositoryError> folder(std::span<const std::string_view> names, bool create,
                                                 std::size_t order = 0,
                                                 std::vector<SharedFd>* created_in = nullptr) {
    std::size_t keep = 0;
    while (keep < names.size() && keep < names_.size() && names_[keep] == names[keep]) ++keep;
    names_.resize(keep);
    fds_.resize(keep);
    for (std::size_t i = keep; i < names.size(); ++i) {
      const SharedFd& parent = i == 0 ? root_ : fds_[i - 1];
      const std::string name(names[i]);
      if (create) {
        if (::mkdirat(parent->get(), name.c_str(), 0777) == 0) {
          created_.push_back({order, std::vector<std::string>(names.begin(), names.begin() + i + 1)});
          if (created_in != nullptr) created_in->push_back(parent);
        } else if (errno != EEXIST) {
          return err(RemoteRepositoryError::io_errno(errno));
        }
      }
      Fd fd(::openat(parent->get(), name.c_str(), kFolderFlags));
      if (!fd) return err(folder_error(errno));
      names_.push_back(name);
      fds_.push_back(std::make_shared<const Fd>(std::move(fd)));
    }
    return names.empty() ? root_ : fds_.back();
  }

  // Removes the folders this walk created for entries after `order`, deepest
  // first; they hold nothing of the restore's. A folder someone else filled
  // meanwhile stays.
  void remove_created_after(std::size_t order) {
    for (auto it = created_.rbegin(); it != created_.rend() && it->order > order; ++it) {
      std::vector<std::string_view> parent(it->names.begin(), it->names.end() - 1);
      auto folder = this->folder(parent, false);
      if (folder) ::unlinkat((*folder)->get(), it->names.back().c_str(), AT_REMOVEDIR);
    }
  }

 private:
  struct Created {
    std::size_t order;
    std::vector<std::string> names;
  };

  SharedFd root_;
  std::vector<std::string> names_;
  std::vector<SharedFd> fds_;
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
    if (::fchmod((*folder)->get(), it->mode) != 0) return err(RemoteRepositoryError::io_errno(errno));
  }
  return {};
}

// Gives the next entry to restore (true), or tells that there is none left
// (false).
using EntrySource = std::function<Result<bool, RemoteRepositoryError>(ManifestEntry&)>;

// One file of the restore: what its writer needs, and what it answers.
struct FileJob {
  std::size_t order = 0;  // position among the restored entries
  ManifestEntry entry;    // its own: a restore holds only the entries of its open batches
  SharedFd folder;        // the file's folder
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
  ::unlinkat(job.folder->get(), job.temp.c_str(), 0);
  return e;
}

// Creates the job's file under its temporary name.
Result<void, RemoteRepositoryError> create_temporary(FileJob& job) {
  // 0600 whatever the creation mask: the content may be private. O_EXCL
  // and O_NOFOLLOW refuse anything already at the name, a link included.
  job.file = Fd(::openat(job.folder->get(), job.temp.c_str(),
                         O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!job.file) return err(RemoteRepositoryError::io_errno(errno));
  return {};
}

// Appends one chunk's content to the job's file, `written` bytes of which are
// already there.
Result<void, RemoteRepositoryError> append_chunk(FileJob& job, const ManifestChunk& chunk,
                                                 Result<std::span<const std::uint8_t>, RemoteRepositoryError> content,
                                                 std::uint64_t& written) {
  if (!content) return err(std::move(content).error());
  // The same test as verification: the chunk holds what the manifest says.
  if (content->size() != chunk.plaintext_length) return err(RemoteRepositoryError::invalid_commit());
  const int fd = job.file.get();
  if (int e = files::write_all(
          fd, std::string_view(reinterpret_cast<const char*>(content->data()), content->size()))) {
    return err(RemoteRepositoryError::io_errno(e));
  }
  // Write-back of each chunk starts as soon as it is written, so that the
  // flush at the end finds little left to do and the disk is kept busy
  // meanwhile. Only a hint, and only before the last chunk (the batch's
  // flush comes soon after it): the flush is what makes the file durable. A
  // small file, one chunk, is spared the call.
  if (written + content->size() < job.entry.plaintext_length) {
    ::sync_file_range(fd, static_cast<off_t>(written), static_cast<off_t>(content->size()), SYNC_FILE_RANGE_WRITE);
  }
  written += content->size();
  return {};
}

// Ends a file whose chunks are all written: it holds the whole content, and
// it gets its final mode.
Result<void, RemoteRepositoryError> seal(FileJob& job, std::uint64_t written) {
  if (written != job.entry.plaintext_length) return err(RemoteRepositoryError::invalid_commit());
  if (::fchmod(job.file.get(), job.mode) != 0) return err(RemoteRepositoryError::io_errno(errno));
  return {};
}

// Writes the content of a job whose temporary file is created, and gives it
// its final mode; on failure the temporary file is removed.
Result<void, RemoteRepositoryError> write_content(const TargetRepository& repository, const RepositoryKeys& keys,
                                                  FileJob& job, detail::ChunkPairScratch& scratch,
                                                  const std::atomic<bool>& abandon) {
  auto written = [&]() -> Result<void, RemoteRepositoryError> {
    std::uint64_t total = 0;
    // Chunks are read two at a time, their identifiers computed together,
    // and written in order.
    const std::vector<ManifestChunk>& chunks = job.entry.chunks;
    for (std::size_t i = 0; i < chunks.size(); i += 2) {
      // An earlier file failed: this one will never be put in place.
      if (abandon.load(std::memory_order_relaxed)) return err(RemoteRepositoryError::io_errno(ECANCELED));
      if (i + 1 == chunks.size()) {
        auto content = detail::read_chunk(repository, keys, chunks[i].content_id, scratch.first);
        if (auto done = append_chunk(job, chunks[i], std::move(content), total); !done) return done;
        continue;
      }
      auto read =
          detail::read_chunk_pair(repository, keys, chunks[i].content_id, chunks[i + 1].content_id, scratch);
      if (auto done = append_chunk(job, chunks[i], std::move(read.first), total); !done) return done;
      if (auto done = append_chunk(job, chunks[i + 1], std::move(read.second), total); !done) return done;
    }
    return seal(job, total);
  }();
  if (!written) return err(discard(job, std::move(written).error()));
  return {};
}

// Writes the job's file under its temporary name and gives it its final
// mode; on failure the temporary file is removed.
Result<void, RemoteRepositoryError> write_file(const TargetRepository& repository, const RepositoryKeys& keys,
                                               FileJob& job, detail::ChunkPairScratch& scratch,
                                               const std::atomic<bool>& abandon) {
  if (auto created = create_temporary(job); !created) return created;
  return write_content(repository, keys, job, scratch, abandon);
}

// Whether a file is one chunk, which can be read together with another
// file's one chunk.
bool single_chunk(const FileJob& job) { return job.entry.chunks.size() == 1; }

// write_file on files of one chunk each, their chunks read in two lanes so
// that their identifiers are computed two at a time: each answered to
// `done` as write_file would answer it alone.
template <class Done>
void write_single_chunk_files(const TargetRepository& repository, const RepositoryKeys& keys,
                              std::span<FileJob* const> jobs, detail::ChunkPairScratch& scratch,
                              const std::atomic<bool>& abandon, Done&& done) {
  std::vector<FileJob*> created;
  created.reserve(jobs.size());
  for (FileJob* job : jobs) {
    if (auto made = create_temporary(*job); !made) {
      done(*job, std::move(made));
    } else if (abandon.load(std::memory_order_relaxed)) {
      // An earlier file failed: this one will never be put in place.
      done(*job, err(discard(*job, RemoteRepositoryError::io_errno(ECANCELED))));
    } else {
      created.push_back(job);
    }
  }
  detail::read_chunks_in_lanes(
      repository, keys, created.size(),
      [&](std::size_t k) -> const ContentId& { return created[k]->entry.chunks.front().content_id; }, scratch,
      [&](std::size_t k, Result<std::span<const std::uint8_t>, RemoteRepositoryError> content) {
        FileJob& job = *created[k];
        std::uint64_t written = 0;
        auto outcome = append_chunk(job, job.entry.chunks.front(), std::move(content), written);
        if (outcome) outcome = seal(job, written);
        if (!outcome) {
          done(job, err(discard(job, std::move(outcome).error())));
          return;
        }
        done(job, std::move(outcome));
      });
}

// Forces the written file to disk through its own descriptor; on failure
// the temporary file is removed.
Result<void, RemoteRepositoryError> flush_file(FileJob& job) {
  if (int e = files::fsync_retrying(job.file.get())) return err(discard(job, RemoteRepositoryError::io_errno(e)));
  return {};
}

constexpr std::uint64_t kLetGoBytes = 1u << 20;

// Closes a flushed file. Once on disk its pages are let go (only a hint): a
// restore of many gigabytes then does not push everything else out of
// memory, and the next file is written into the pages this one freed rather
// than into memory never touched before, which costs the kernel far more to
// hand out.
Result<void, RemoteRepositoryError> close_flushed(FileJob& job) {
  // A small file's few pages are not worth the call.
  if (job.entry.plaintext_length >= kLetGoBytes) ::posix_fadvise(job.file.get(), 0, 0, POSIX_FADV_DONTNEED);
  if (int e = job.file.close()) return err(discard(job, RemoteRepositoryError::io_errno(e)));
  return {};
}

// Whether one file-system-wide flush may stand for the flushes of a batch's
// files: only where it reports the write-back errors of every file of the
// file system since the descriptor it is called on was opened (Linux 5.8
// and later); before that it answered success whatever happened.
bool file_system_flush_reports_errors() {
  static const bool reports = [] {
    struct utsname name {};
    if (::uname(&name) != 0) return false;
    unsigned major = 0, minor = 0;
    if (std::sscanf(name.release, "%u.%u", &major, &minor) != 2) return false;
    return major > 5 || (major == 5 && minor >= 8);
  }();
  return reports;
}

}  // namespace

namespace detail {
namespace {
std::atomic<BatchFlush> batch_flush{BatchFlush::Automatic};
std::atomic<std::size_t> batch_files{0};
}  // namespace
void set_batch_flush(BatchFlush form) { batch_flush.store(form); }
void set_batch_files(std::size_t files) { batch_files.store(files); }
}  // namespace detail

namespace {

// One restore, in batches. The calling thread walks the entries in manifest
// order, creates the folders and hands each file to a writer thread, which
// writes it under its temporary name. Files are gathered into batches of at
// most detail::restore_batch_files() files and kBatchBytes bytes; once a
// batch's files are all written a placing thread puts it in place, one
// batch after another (the calling thread does, where no writer threads
// run), while the calling thread hands out the files of the next batches
// and the writers write them:
//   1. every file of the batch is forced to disk: each by its own flush, the
//      flushes issued at once by the flusher threads, or, where the kernel
//      reports write-back errors through it, by one flush of the whole file
//      system; when that one fails, each file is then flushed itself, in
//      manifest order, and the first whose flush fails is the failing file
//      (its descriptor has been open since before it was written, so its
//      own flush reports any error of its write-back); when none fails, the
//      error was another file's and every file of the batch is on disk;
//   2. the files are renamed into place in manifest order, each after its
//      own flush has returned;
//   3. every folder that received a file or a new folder is forced to disk
//      once (by the flusher threads at once), so the batch's names are on
//      disk before the next batch starts.
// So nothing stands under its final name before its content is on disk, and
// a failure leaves exactly what a restore in order would have left: every
// entry before the failing one, and nothing after it (the batch is cut
// there: the files before it in the batch are still put in place).
class Restorer {
 public:
  // At most three batches are open at once (one put in place, the others
  // handed to the writers), each file holding its descriptor from its
  // creation to its flush: the count of files a batch holds keeps them
  // inside the process's limit on descriptors (detail::restore_batch_files).
  static constexpr std::uint64_t kBatchBytes = 64ull << 20;

  // `largest_chunk`: the largest chunk of the entries to restore, which sizes
  // the writers' shared buffers.
  Restorer(const TargetRepository& repository, const RepositoryKeys& keys, Fd root, detail::RestoreThreads threads,
           std::uint64_t largest_chunk)
      : repository_(repository),
        keys_(keys),
        pool_(std::max(1u, threads.writers), largest_chunk),
        root_(std::make_shared<const Fd>(std::move(root))),
        walk_(root_),
        file_system_flush_(flush_whole_file_system()) {
    if (threads.writers > 1 || threads.flushers > 0) {
      // Flushers first: a writer looks at them. Without writers the walking
      // thread writes itself.
      // Where the whole file system is flushed at once, the flushers still
      // force the batches' folders to disk.
      start(flushers_, threads.flushers, [this] { flush(); });
      start(writers_, threads.writers, [this] { serve(); });
      // Batches are put in place by a thread of their own, so that the
      // walking thread goes on handing out files while one is flushed.
      try {
        placer_ = std::jthread([this] { place(); });
      } catch (const std::system_error&) {
        // Put in place by the walking thread instead.
      }
    }
  }

  ~Restorer() {
    {
      std::lock_guard lock(mutex_);
      closing_ = true;
    }
    work_ready_.notify_all();
    flush_ready_.notify_all();
    batch_closed_.notify_all();
  }

  Restorer(const Restorer&) = delete;
  Restorer& operator=(const Restorer&) = delete;

  // `next` gives the entries in manifest order, one at a time; a failure
  // to give one fails the restore there, as the entry itself would.
  Result<void, RemoteRepositoryError> run(const EntrySource& next, RestoreSummary& summary,
                                          std::vector<PendingDirectoryMode>& directory_modes) {
    summary_ = &summary;
    for (std::size_t order = 0;; ++order) {
      ManifestEntry entry;
      auto given = next(entry);
      if (given && !*given) break;
      auto walked = given ? walk(order, std::move(entry), summary, directory_modes)
                          : Result<void, RemoteRepositoryError>(err(std::move(given).error()));
      if (!walked) {
        // Files before this entry are still restored, unless one of them fails first.
        auto earlier = put_in_place(0);
        if (!earlier) return give_up(std::move(earlier).error());
        return give_up({order, std::move(walked).error()});
      }
      if (batch_files_ >= batch_limit_ || batch_bytes_ >= kBatchBytes) close_batch();
      auto placed = put_in_place(kAhead);
      if (!placed) return give_up(std::move(placed).error());
    }
    auto placed = put_in_place(0);
    if (!placed) return give_up(std::move(placed).error());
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

  // The files of one batch, in manifest order, and the folders whose
  // entries it changes.
  struct Batch {
    std::vector<std::unique_ptr<FileJob>> files;
    std::vector<SharedFd> folders;
    std::size_t last_order = 0;  // the last entry walked into it
  };

  static bool flush_whole_file_system() {
    switch (detail::batch_flush.load()) {
      case detail::BatchFlush::EachFile:
        return false;
      case detail::BatchFlush::WholeFileSystem:
        return true;
      case detail::BatchFlush::Automatic:
        break;
    }
    return file_system_flush_reports_errors();
  }

  // The batch being filled, which only the walking thread touches; the
  // list itself is shared with the placing thread.
  Batch& open_batch() {
    std::lock_guard lock(mutex_);
    if (batches_.empty() || batches_.back().closed) batches_.push_back({});
    return batches_.back().batch;
  }

  void close_batch() {
    {
      std::lock_guard lock(mutex_);
      if (batches_.empty() || batches_.back().closed) return;
      batches_.back().closed = true;
      batch_files_ = 0;
      batch_bytes_ = 0;
    }
    batch_closed_.notify_all();
  }

  // A directory is made here; a file is handed to a writer.
  Result<void, RemoteRepositoryError> walk(std::size_t order, ManifestEntry&& entry, RestoreSummary& summary,
                                           std::vector<PendingDirectoryMode>& directory_modes) {
    auto names = entry.relative_path.empty() ? std::nullopt : entry_path_names(entry.relative_path);
    if (!names || names->empty()) return err(RemoteRepositoryError::unsafe_restore_path());
    Batch& batch = open_batch();
    batch.last_order = order;
    if (entry.kind == ManifestEntryKind::Directory) {
      auto folder = walk_.folder(*names, true, order, &batch.folders);
      if (!folder) return err(std::move(folder).error());
      // Applied once the folder's contents are in place: a read-only folder
      // would refuse them to anyone but the superuser.
      if (entry.unix_mode) directory_modes.push_back({entry.relative_path, *entry.unix_mode & 0777});
      ++summary.directories;
      return {};
    }
    const std::span<const std::string_view> all(*names);
    auto folder = walk_.folder(all.first(all.size() - 1), true, order, &batch.folders);
    if (!folder) return err(std::move(folder).error());
    auto job = std::make_unique<FileJob>();
    job->order = order;
    job->folder = std::move(*folder);
    job->name = std::string(all.back());
    job->temp = temporary_name(temp_counter_++);
    // Set-user-id, set-group-id and sticky bits are never applied.
    job->mode = entry.unix_mode ? static_cast<mode_t>(*entry.unix_mode & 0777) : default_mode();
    if (batch.folders.empty() || batch.folders.back() != job->folder) batch.folders.push_back(job->folder);
    // Last: the names above are views into the entry's path.
    batch_bytes_ += entry.plaintext_length;
    job->entry = std::move(entry);
    FileJob* handed = job.get();
    batch.files.push_back(std::move(job));
    ++batch_files_;
    if (writers_.empty()) {
      auto lease = pool_.take();
      auto written = write_file(repository_, keys_, *handed, *lease, abandon_);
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

  // Lets no more than `keep` closed batches wait to be put in place (none,
  // the one being filled closed too, when `keep` is 0), each holding its
  // files' descriptors; answers the first failure of putting one in place.
  // With a placing thread, batches are put in place as soon as they are
  // closed and written, and this only waits for it; without one, the oldest
  // is put in place here once `keep` newer ones are handed out, so the
  // writers write those while it is flushed and renamed (with the one being
  // filled counted, they would have almost nothing to do meanwhile, and with
  // one batch ahead they would still wait whenever a flush takes longer than
  // writing a batch: the walking thread hands out nothing while it waits).
  static constexpr std::size_t kAhead = 2;
  Result<void, Failure> put_in_place(std::size_t keep) {
    if (keep == 0) close_batch();
    auto closed = [&] {
      return static_cast<std::size_t>(
          std::count_if(batches_.begin(), batches_.end(), [](const OpenBatch& open) { return open.closed; }));
    };
    if (placer_.joinable()) {
      std::unique_lock lock(mutex_);
      batch_placed_.wait(lock, [&] { return placer_failure_.has_value() || closed() <= keep; });
      if (placer_failure_) return err(std::move(*placer_failure_));
      return {};
    }
    while (!batches_.empty() && closed() > keep) {
      auto placed = place_batch(batches_.front().batch, *summary_);
      if (!placed) return placed;
      batches_.pop_front();
    }
    return {};
  }

  // The placing thread: puts each batch in place once it is closed, oldest
  // first, and stops at the first failure.
  void place() {
    for (;;) {
      Batch* batch = nullptr;
      {
        std::unique_lock lock(mutex_);
        batch_closed_.wait(lock, [&] {
          return closing_ || (!placer_failure_ && !batches_.empty() && batches_.front().closed);
        });
        if (closing_) return;
        batch = &batches_.front().batch;
      }
      auto placed = place_batch(*batch, *summary_);
      {
        std::lock_guard lock(mutex_);
        if (placed) {
          batches_.pop_front();
        } else {
          placer_failure_ = std::move(placed).error();
        }
      }
      batch_placed_.notify_all();
    }
  }

  Result<void, Failure> place_batch(Batch& batch, RestoreSummary& summary) {
    std::vector<std::unique_ptr<FileJob>>& files = batch.files;
    {
      std::unique_lock lock(mutex_);
      job_done_.wait(lock, [&] {
        return std::all_of(files.begin(), files.end(), [](const auto& job) { return job->done; });
      });
    }
    // The batch is cut at its first file that failed.
    std::size_t cut = 0;
    while (cut < files.size() && !files[cut]->error) ++cut;
    std::optional<Failure> failure;
    if (cut < files.size()) failure = Failure{files[cut]->order, std::move(*files[cut]->error)};

    if (auto flushed = flush_batch(files, cut); flushed) {
      // A flush failed: the cut moves up to that file.
      cut = flushed->first;
      failure = Failure{files[cut]->order, std::move(flushed->second)};
    }
    for (std::size_t i = 0; i < cut; ++i) {
      FileJob& job = *files[i];
      if (auto closed = close_flushed(job); !closed) {
        cut = i;
        failure = Failure{job.order, std::move(closed).error()};
        break;
      }
      if (auto hook = detail::before_rename_hook.load()) hook(job.entry.relative_path, job.temp);
      // renameat replaces a link at the final name itself, never its
      // target. A failed rename (a name this file system cannot hold, say)
      // leaves nothing behind.
      if (::renameat(job.folder->get(), job.temp.c_str(), job.folder->get(), job.name.c_str()) != 0) {
        const int e = errno;
        ::unlinkat(job.folder->get(), job.temp.c_str(), 0);
        cut = i;
        failure = Failure{job.order, RemoteRepositoryError::io_errno(e)};
        break;
      }
      ++summary.files;
      summary.bytes += job.entry.plaintext_length;
    }
    // The new names reach the disk, each folder once; a folder that cannot
    // be forced leaves the batch's files in place and fails the restore
    // after its last entry.
    if (int e = flush_folders(batch.folders)) {
      if (!failure) failure = Failure{batch.last_order, RemoteRepositoryError::io_errno(e)};
    }
    // The files after the cut are dropped by give_up.
    files.erase(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(cut));
    if (failure) return err(std::move(*failure));
    return {};
  }

  // Forces each of `folders` to disk once; answers the errno value of the
  // first (in their order) that failed, or 0. The flushers force them all
  // at once: a folder's flush is mostly the wait for the disk, and flushes
  // that wait together share it.
  int flush_folders(const std::vector<SharedFd>& folders) {
    std::vector<FolderFlush> flushes;
    for (const SharedFd& folder : folders) {
      const int fd = folder->get();
      if (std::none_of(flushes.begin(), flushes.end(), [fd](const FolderFlush& f) { return f.fd == fd; })) {
        flushes.push_back({fd});
      }
    }
    if (flushers_.empty() || flushes.size() == 1) {
      for (FolderFlush& f : flushes) {
        if (int e = files::fsync_retrying(f.fd)) return e;
      }
      return 0;
    }
    {
      std::lock_guard lock(mutex_);
      for (FolderFlush& f : flushes) folder_queue_.push_back(&f);
    }
    flush_ready_.notify_all();
    std::unique_lock lock(mutex_);
    job_done_.wait(lock, [&] {
      return std::all_of(flushes.begin(), flushes.end(), [](const FolderFlush& f) { return f.done; });
    });
    for (const FolderFlush& f : flushes) {
      if (f.error != 0) return f.error;
    }
    return 0;
  }

  // Forces the first `count` files to disk; answers the first of them (in
  // manifest order) whose flush failed, with its error. A file whose flush
  // failed has been removed.
  std::optional<std::pair<std::size_t, RemoteRepositoryError>> flush_batch(
      std::vector<std::unique_ptr<FileJob>>& files, std::size_t count) {
    if (count == 0) return std::nullopt;
    if (file_system_flush_) {
      if (::syncfs(root_->get()) == 0) return std::nullopt;
      // Some file of the file system failed its write-back: each file of the
      // batch says whether it was one of them.
      for (std::size_t i = 0; i < count; ++i) {
        if (auto flushed = flush_file(*files[i]); !flushed) return std::pair{i, std::move(flushed).error()};
      }
      return std::nullopt;
    }
    if (flushers_.empty()) {
      for (std::size_t i = 0; i < count; ++i) {
        if (auto flushed = flush_file(*files[i]); !flushed) return std::pair{i, std::move(flushed).error()};
      }
      return std::nullopt;
    }
    {
      std::lock_guard lock(mutex_);
      for (std::size_t i = 0; i < count; ++i) {
        files[i]->done = false;
        flush_queue_.push_back(files[i].get());
      }
    }
    flush_ready_.notify_all();
    std::unique_lock lock(mutex_);
    job_done_.wait(lock, [&] {
      return std::all_of(files.begin(), files.begin() + static_cast<std::ptrdiff_t>(count),
                         [](const auto& job) { return job->done; });
    });
    for (std::size_t i = 0; i < count; ++i) {
      if (files[i]->error) return std::pair{i, std::move(*files[i]->error)};
    }
    return std::nullopt;
  }

  // After a failure: the files after it are dropped (their writers stop
  // early), and so are the folders made for the entries after it.
  Result<void, RemoteRepositoryError> give_up(Failure failure) {
    abandon_.store(true, std::memory_order_relaxed);
    {
      std::unique_lock lock(mutex_);
      job_done_.wait(lock, [&] {
        for (const auto& open : batches_) {
          for (const auto& job : open.batch.files) {
            if (!job->done) return false;
          }
        }
        return true;
      });
    }
    {
      // The placing thread has stopped: it failed, or nothing is left closed.
      std::lock_guard lock(mutex_);
      for (auto& open : batches_) {
        for (const auto& job : open.batch.files) {
          // A writer that failed removed its own temporary file.
          if (!job->error) discard(*job, RemoteRepositoryError::io_errno(ECANCELED));
        }
      }
      batches_.clear();
    }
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

  // Takes up to `most` jobs of `queue` at once, as many as are waiting, and
  // no more once they hold `bytes` (none once the restore is over; the
  // newest first when `newest`). A large file is taken alone, so that the
  // few files of a batch of large ones are shared among the writers.
  bool next_jobs(std::deque<FileJob*>& queue, std::condition_variable& ready, std::size_t most,
                 std::uint64_t bytes, bool newest, std::vector<FileJob*>& jobs) {
    jobs.clear();
    std::unique_lock lock(mutex_);
    ready.wait(lock, [&] { return closing_ || !queue.empty(); });
    std::uint64_t taken = 0;
    while (!queue.empty() && jobs.size() < most && taken < bytes) {
      taken += (newest ? queue.back() : queue.front())->entry.plaintext_length;
      if (newest) {
        jobs.push_back(queue.back());
        queue.pop_back();
      } else {
        jobs.push_back(queue.front());
        queue.pop_front();
      }
    }
    return !jobs.empty();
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
    // Two object files and two chunks' contents at a time, in a pair of
    // buffers taken from the shared pool for each few files (waiting when
    // every pair is in use) and reused from file to file. The files of one
    // chunk among them are read in two lanes, so that their identifiers are
    // computed two at a time whatever their lengths; a lane left alone at
    // the end of the files taken hashes by itself, so each take holds many
    // (with eight, a file of a few hundred kilobytes among small ones was
    // mostly hashed alone).
    constexpr std::size_t kTaken = 32;
    constexpr std::uint64_t kTakenBytes = 4u << 20;
    // Every other writer takes the newest files: files of one folder come
    // one after another, and two writers that create files in the same
    // folder wait on each other's creations.
    const bool newest = writers_started_.fetch_add(1, std::memory_order_relaxed) % 2 == 1;
    std::vector<FileJob*> jobs;
    jobs.reserve(kTaken);
    while (next_jobs(queue_, work_ready_, kTaken, kTakenBytes, newest, jobs)) {
      auto lease = pool_.take();
      auto single_end = std::partition(jobs.begin(), jobs.end(), [](FileJob* job) { return single_chunk(*job); });
      write_single_chunk_files(repository_, keys_, std::span<FileJob* const>(jobs.data(), single_end - jobs.begin()),
                               *lease, abandon_, [this](FileJob& job, Result<void, RemoteRepositoryError> outcome) {
                                 finish(job, std::move(outcome));
                               });
      for (auto it = single_end; it != jobs.end(); ++it) finish(**it, write_file(repository_, keys_, **it, *lease, abandon_));
    }
  }

  void flush() {
    for (;;) {
      FileJob* job = nullptr;
      FolderFlush* folder = nullptr;
      {
        std::unique_lock lock(mutex_);
        flush_ready_.wait(lock, [&] { return closing_ || !flush_queue_.empty() || !folder_queue_.empty(); });
        if (!folder_queue_.empty()) {
          folder = folder_queue_.front();
          folder_queue_.pop_front();
        } else if (!flush_queue_.empty()) {
          job = flush_queue_.front();
          flush_queue_.pop_front();
        } else {
          return;
        }
      }
      if (job != nullptr) {
        finish(*job, flush_file(*job));
        continue;
      }
      const int e = files::fsync_retrying(folder->fd);
      {
        std::lock_guard lock(mutex_);
        folder->error = e;
        folder->done = true;
      }
      job_done_.notify_all();
    }
  }

  mode_t default_mode() {
    if (!default_mode_) default_mode_ = default_file_mode();
    return *default_mode_;
  }

  struct OpenBatch {
    Batch batch;
    bool closed = false;
  };

  const TargetRepository& repository_;
  const RepositoryKeys& keys_;
  detail::ScratchPool pool_;  // the chunk buffers of every thread that writes
  SharedFd root_;
  FolderWalk walk_;
  const bool file_system_flush_;
  const std::size_t batch_limit_ =
      detail::batch_files.load() != 0 ? detail::batch_files.load() : detail::restore_batch_files();
  std::uint64_t temp_counter_ = 0;
  std::optional<mode_t> default_mode_;
  std::atomic<bool> abandon_{false};
  std::deque<OpenBatch> batches_;  // not yet in place, in manifest order
  RestoreSummary* summary_ = nullptr;
  std::size_t batch_files_ = 0;    // of the batch being filled
  std::uint64_t batch_bytes_ = 0;

  std::mutex mutex_;
  std::condition_variable work_ready_;   // a job is queued, or the restore is over
  std::condition_variable flush_ready_;  // a written file or a folder is queued, or the restore is over
  std::condition_variable job_done_;     // a job is done: written, flushed or failed
  std::condition_variable batch_closed_;  // a batch is closed, or the restore is over
  std::condition_variable batch_placed_;  // a batch is in place, or putting one failed
  std::optional<Failure> placer_failure_;  // the placing thread's, which stops it
  std::deque<FileJob*> queue_;           // handed over, not yet taken by a writer
  std::deque<FileJob*> flush_queue_;     // written, not yet taken by a flusher
  // A folder to force to disk, and what its flush answered.
  struct FolderFlush {
    int fd = -1;
    int error = 0;
    bool done = false;
  };
  std::deque<FolderFlush*> folder_queue_;  // not yet taken by a flusher
  bool closing_ = false;
  std::atomic<unsigned> writers_started_{0};
  // Last: joined first, before anything they use is gone.
  std::vector<std::jthread> writers_;
  std::vector<std::jthread> flushers_;
  std::jthread placer_;
};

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

// `largest_chunk`: the largest chunk among the entries `next` gives.
Result<void, RemoteRepositoryError> restore_entries(const TargetRepository& repository, const EntrySource& next,
                                                    std::uint64_t largest_chunk, const RepositoryKeys& keys,
                                                    Fd root, RestoreSummary& summary,
                                                    detail::RestoreThreads threads) {
  Restorer restorer(repository, keys, std::move(root), threads, largest_chunk);
  std::vector<PendingDirectoryMode> modes;
  auto restored = restorer.run(next, summary, modes);
  if (!restored) return restored;
  return restorer.apply_modes(modes);
}

std::uint64_t largest_chunk(const ManifestEntry& entry, std::uint64_t largest) {
  for (const ManifestChunk& chunk : entry.chunks) largest = std::max<std::uint64_t>(largest, chunk.plaintext_length);
  return largest;
}

// A restore of a commit's manifest: the whole, or (given `entry_path`) the
// entry of that path and, for a folder, everything below it (no entry lies
// below a file).
// The manifest is read twice, entry by entry: first checked whole against
// the commit (nothing is written unless it passes) and the restore sized,
// then read again as the entries are restored, so that a restore holds only
// the entries of its open batches, whatever the number of files. The second
// reading needs no list: the same root and segments, authenticated again,
// give the same bytes.
Result<RestoreSummary, RemoteRepositoryError> restore_from_commit(
    const TargetRepository& repository, std::string_view commit_id, const RepositoryKeys& keys,
    const fs::path& destination, const Parallelism& parallelism, std::optional<std::string_view> entry_path) {
  const std::string below = entry_path ? std::string(*entry_path) + "/" : std::string();
  auto wanted = [&](const ManifestEntry& e) {
    return !entry_path || e.relative_path == *entry_path || e.relative_path.starts_with(below);
  };
  // A whole restore prepares its destination before anything is read.
  std::optional<Fd> root;
  if (!entry_path) {
    auto opened = open_restore_root(destination);
    if (!opened) return err(std::move(opened).error());
    root = std::move(*opened);
  }
  TargetCommit record;
  std::uint64_t largest = 0;
  bool found = false;
  {
    auto commit = repository.read_commit_objects(commit_id);
    if (!commit) return err(std::move(commit).error());
    auto checked = detail::check_commit_manifest(repository, keys, *commit, [&](const ManifestEntry& e) {
      if (!wanted(e)) return;
      if (entry_path && e.relative_path == *entry_path) found = true;
      largest = largest_chunk(e, largest);
    });
    if (!checked) return err(std::move(checked).error());
    record = std::move(commit->record);
  }
  if (entry_path && !found) return err(RemoteRepositoryError::unsafe_restore_path());
  if (!root) {
    auto opened = open_restore_root(destination);
    if (!opened) return err(std::move(opened).error());
    root = std::move(*opened);
  }
  // The list's memory goes back before the writers take their buffers.
  heap::release_freed();
  auto reader = detail::open_commit_entries(repository, keys, record, nullptr);
  if (!reader) return err(std::move(reader).error());
  const EntrySource next = [&](ManifestEntry& entry) -> Result<bool, RemoteRepositoryError> {
    while (true) {
      auto more = detail::next_entry(*reader, entry);
      if (!more || !*more || wanted(entry)) return more;
    }
  };
  RestoreSummary summary{std::string(commit_id), 0, 0, 0};
  auto restored = restore_entries(repository, next, largest, keys, std::move(*root), summary,
                                  detail::restore_threads(parallelism));
  if (!restored) return err(std::move(restored).error());
  return summary;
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
  Restorer restorer(repository, keys, std::move(*root), detail::RestoreThreads{1, 0}, largest_chunk(entry, 0));
  bool given = false;
  const EntrySource once = [&](ManifestEntry& out) -> Result<bool, RemoteRepositoryError> {
    if (given) return false;
    given = true;
    out = entry;
    return true;
  };
  return restorer.run(once, summary, directory_modes);
}

Result<void, RemoteRepositoryError> apply_directory_modes(
    const fs::path& destination, const std::vector<PendingDirectoryMode>& directory_modes) {
  auto root = open_destination(destination);
  if (!root) return err(std::move(root).error());
  FolderWalk walk(std::make_shared<const Fd>(std::move(*root)));
  return apply_folder_modes(walk, directory_modes);
}

Result<RestoreSummary, RemoteRepositoryError> TargetRepository::restore_snapshot(
    std::string_view commit_id, const RepositoryKeys& keys, const fs::path& destination,
    const Parallelism& parallelism) const {
  return restore_from_commit(*this, commit_id, keys, destination, parallelism, std::nullopt);
}

Result<RestoreSummary, RemoteRepositoryError> TargetRepository::restore_snapshot_entry(
    std::string_view commit_id, std::string_view entry_path, const RepositoryKeys& keys,
    const fs::path& destination, const Parallelism& parallelism) const {
  return restore_from_commit(*this, commit_id, keys, destination, parallelism, entry_path);
}

}  // namespace vyr::repository
