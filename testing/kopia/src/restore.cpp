// snapshot restore: writes a tree or one file back with modes and mtimes.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "commands.hpp"
#include "output.hpp"
#include "store.hpp"
#include "tree.hpp"
#include "util.hpp"

namespace kopia_fake {
namespace {

// Walks an entry tree depth first and writes it below the target. A failure is printed and
// counted, and the walk goes on with the next sibling, so the caller has to check errors at the
// end to know whether the restore was complete.
class Restorer {
 public:
  Restorer(const Store& store, bool atomic) : store_(store), atomic_(atomic) {}

  void restore(const Entry& e, const fs::path& target) {
    if (e.type == 'd') {
      restore_dir(e, target);
    } else if (e.type == 'f') {
      // Any type other than 'd' and 'f' falls through to the link case.
      restore_file(e, target);
    } else {
      restore_link(e, target);
    }
  }

  std::uint64_t files = 0, dirs = 0, links = 0, bytes = 0, errors = 0;

 private:
  void problem(const fs::path& where, const std::string& why) {
    errors++;
    print_err("unable to restore " + where.string() + ": " + why + "\n");
  }

  // The mtime is in nanoseconds and is split for timespec: 1700000000500000000 becomes 1700000000
  // s and 500000000 ns. Access time gets the same value.
  void set_times(const Entry& e, const fs::path& target, int flags) {
    if (!e.has_metadata) return;
    struct timespec ts[2];
    ts[0].tv_sec = ts[1].tv_sec = static_cast<time_t>(e.mtime / 1000000000);
    ts[0].tv_nsec = ts[1].tv_nsec = static_cast<long>(e.mtime % 1000000000);
    ::utimensat(AT_FDCWD, target.c_str(), ts, flags);
  }

  void restore_dir(const Entry& e, const fs::path& target) {
    struct stat st;
    // lstat does not follow links, so a link to a folder is refused here and nothing is written
    // through it. A real folder is kept and filled, with its other content left in place.
    if (::lstat(target.c_str(), &st) == 0) {
      if (!S_ISDIR(st.st_mode)) return problem(target, "exists and is not a directory");
    } else if (std::error_code ec; !fs::create_directories(target, ec) && ec) {
      return problem(target, ec.message());
    }
    std::vector<Entry> entries;
    std::string why;
    if (!load_directory(store_, e.obj, entries, why)) return problem(target, why);
    // Creating a child changes the folder's own mtime, and a mode without write permission could
    // block it, so this has to come before both are set. A child's failure is counted but does not
    // stop the loop.
    for (const auto& child : entries) restore(child, target / child.name);
    dirs++;
    // Mode and time last: children were written first.
    if (e.has_metadata) ::chmod(target.c_str(), e.mode);
    set_times(e, target, 0);
  }

  void restore_file(const Entry& e, const fs::path& target) {
    // The whole object is read and its size checked before the target is touched, so a missing or
    // mismatched object leaves an existing file as it was.
    std::string data, why;
    if (!store_.read_object(e.obj, data, why)) return problem(target, why);
    if (e.has_metadata && data.size() != e.size) return problem(target, "object size does not match");
    struct stat st;
    if (::lstat(target.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return problem(target, "exists and is a directory");
      // Atomic mode needs no unlink, because rename replaces the link itself.
      if (!atomic_ && S_ISLNK(st.st_mode)) ::unlink(target.c_str());  // never write through a link
    }
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    // The temporary name sits beside the target, which keeps the rename within one folder.
    fs::path path = atomic_ ? fs::path(target.string() + ".kopia-entry-" + random_hex(4)) : target;
    // The file stays at 0600 while it is being filled and gets its final mode through the
    // descriptor afterwards. O_NOFOLLOW makes the open fail if the last path component is a link.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) return problem(target, std::strerror(errno));
    std::string_view rest = data;
    while (!rest.empty()) {
      ssize_t n = ::write(fd, rest.data(), rest.size());
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        // Saved first, since close and unlink may overwrite errno.
        int err = errno;
        ::close(fd);
        if (atomic_) ::unlink(path.c_str());
        return problem(target, std::strerror(err));
      }
      rest.remove_prefix(static_cast<std::size_t>(n));
    }
    ::fchmod(fd, e.has_metadata ? e.mode : 0644);
    // close can report a delayed write error, so its result counts, and the rename happens only
    // after it succeeds.
    if (::close(fd) != 0 || (atomic_ && ::rename(path.c_str(), target.c_str()) != 0)) {
      int err = errno;
      if (atomic_) ::unlink(path.c_str());
      return problem(target, std::strerror(err));
    }
    // Set after the last write, which would otherwise move the mtime again.
    set_times(e, target, 0);
    files++;
    bytes += data.size();
  }

  void restore_link(const Entry& e, const fs::path& target) {
    std::string link, why;
    if (!store_.read_object(e.obj, link, why)) return problem(target, why);
    struct stat st;
    // symlink fails when the name is taken, so an existing file or link is removed first; a folder
    // is reported instead.
    if (::lstat(target.c_str(), &st) == 0) {
      if (S_ISDIR(st.st_mode)) return problem(target, "exists and is a directory");
      ::unlink(target.c_str());
    }
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (::symlink(link.c_str(), target.c_str()) != 0) return problem(target, std::strerror(errno));
    // The flag puts the time on the link itself and not on what it points to.
    set_times(e, target, AT_SYMLINK_NOFOLLOW);
    links++;
  }

  const Store& store_;
  bool atomic_;
};

}  // namespace

int cmd_snapshot_restore(const Invocation& inv) {
  Store store = Store::open(inv);
  Entry source = resolve_object_path(store, inv.args[0]);
  fs::path target = source_path(inv.args[1]);
  print_err("Restoring to local filesystem (" + target.string() + ") with parallelism=8...\n");
  Restorer r(store, inv.flag_bool("write-files-atomically"));
  r.restore(source, target);
  // The totals come before the error check, so a partly failed restore still says what it wrote.
  print_err("Restored " + std::to_string(r.files) + " files, " + std::to_string(r.dirs) +
            " directories and " + std::to_string(r.links) + " symbolic links (" +
            std::to_string(r.bytes) + " B).\n");
  if (r.errors > 0) {
    fail_message("restore encountered " + std::to_string(r.errors) + " error(s)");
  }
  return 0;
}

}  // namespace kopia_fake
