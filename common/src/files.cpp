#include "vyr/common/files.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <optional>
#include <string>

namespace vyr::files {
namespace {

// Distinguishes the temporary files of the writers within one process; the
// process id distinguishes processes.
std::atomic<unsigned long long> temp_counter{0};

// An O_EXCL collision means a file left by a crashed writer that had our
// process id; a fresh counter value gets past it.
constexpr int kCreateAttempts = 16;

constexpr std::size_t kReadChunk = 64 * 1024;

class Fd {
 public:
  explicit Fd(int fd = -1) : fd_(fd) {}
  ~Fd() { reset(); }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }
  void reset() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
  }
  // Closes and reports close's own failure (a deferred write error).
  int close_checked() {
    int fd = fd_;
    fd_ = -1;
    return ::close(fd) == 0 ? 0 : errno;
  }

 private:
  int fd_;
};


WriteError write_error(WriteStep step, int err) { return WriteError{step, system_error_text(err)}; }

// Reads until end of file, refusing more than `max_bytes`.
Result<std::string, ReadError> read_fd_bounded(int fd, std::size_t max_bytes,
                                               std::size_t expected) {
  std::string out;
  out.reserve(expected);
  char buf[kReadChunk];
  for (;;) {
    // Never more than one byte past the bound: a device or a growing file
    // is not read on.
    const std::size_t room = std::min(sizeof buf, max_bytes - out.size() + 1);
    ssize_t n = ::read(fd, buf, room);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(ReadError{ReadRefusal::io, system_error_text(errno)});
    }
    if (n == 0) return out;
    // The file may have grown since fstat.
    if (static_cast<std::size_t>(n) > max_bytes - out.size()) {
      return err(ReadError{ReadRefusal::too_large, {}});
    }
    out.append(buf, static_cast<std::size_t>(n));
  }
}

}  // namespace

int write_all(int fd, std::string_view data) {
  const char* p = data.data();
  std::size_t left = data.size();
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return 0;
}

int fsync_retrying(int fd) {
  while (::fsync(fd) != 0) {
    if (errno != EINTR) return errno;
  }
  return 0;
}

int sync_directory(const std::filesystem::path& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  Fd guard(fd);
  return fsync_retrying(fd);
}

std::string system_error_text(int err) {
  char buf[256];
  // GNU strerror_r: returns a pointer to the text (maybe not into buf).
  const char* text = ::strerror_r(err, buf, sizeof buf);
  return text ? std::string(text) : "Unknown error " + std::to_string(err);
}

std::string os_error_text(int err) { return system_error_text(err) + " (os error " + std::to_string(err) + ")"; }

Result<void, WriteError> write_private_atomic(const std::filesystem::path& target,
                                              std::string_view data,
                                              const WriteOptions& options) {
  const std::filesystem::path name = target.filename();
  if (name.empty() || name == "." || name == "..") {
    return err(write_error(WriteStep::create, EISDIR));
  }
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";

  std::filesystem::path temp;
  int fd = -1;
  for (int attempt = 0; attempt < kCreateAttempts; ++attempt) {
    temp = dir / (name.string() + "." + std::to_string(::getpid()) + "-" +
                  std::to_string(temp_counter.fetch_add(1)) + options.temp_suffix);
    // O_EXCL also refuses a link planted at the temporary name.
    fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0 || errno != EEXIST) break;
  }
  if (fd < 0) return err(write_error(WriteStep::create, errno));

  Fd file(fd);
  auto fail = [&](WriteStep step, int e) -> Result<void, WriteError> {
    file.reset();
    ::unlink(temp.c_str());
    return err(write_error(step, e));
  };

  // The creation mask may have changed the mode either way.
  if (::fchmod(file.get(), 0600) != 0) return fail(WriteStep::secure, errno);
  if (int e = write_all(file.get(), data)) return fail(WriteStep::create, e);
  if (options.durable) {
    if (int e = fsync_retrying(file.get())) return fail(WriteStep::sync, e);
  }
  if (int e = file.close_checked()) return fail(WriteStep::create, e);

  // rename replaces whatever is at the target, a link included, without
  // following it.
  if (::rename(temp.c_str(), target.c_str()) != 0) return fail(WriteStep::rename, errno);
  if (options.durable) {
    if (int e = sync_directory(dir)) return err(write_error(WriteStep::sync_folder, e));
  }
  return {};
}

namespace {

bool decimal(std::string_view s) {
  return !s.empty() && s.size() <= 18 && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

bool process_gone(long long pid) {
  if (pid <= 0 || pid > std::numeric_limits<pid_t>::max()) return false;
  // EPERM means the process exists under another user.
  return ::kill(static_cast<pid_t>(pid), 0) != 0 && errno == ESRCH;
}

std::optional<long long> temporary_writer(std::string_view file_name, std::string_view temp_suffix) {
  // <name>.<pid>-<counter><suffix>, as write_private_atomic names them.
  if (!file_name.ends_with(temp_suffix)) return std::nullopt;
  const std::string_view stem = file_name.substr(0, file_name.size() - temp_suffix.size());
  const std::size_t dot = stem.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  const std::string_view unique = stem.substr(dot + 1);
  const std::size_t dash = unique.find('-');
  if (dash == std::string_view::npos || !decimal(unique.substr(0, dash)) || !decimal(unique.substr(dash + 1))) {
    return std::nullopt;
  }
  return std::stoll(std::string(unique.substr(0, dash)));
}

void remove_orphaned_temporaries(const std::filesystem::path& target, std::string_view temp_suffix) {
  std::filesystem::path dir = target.parent_path();
  if (dir.empty()) dir = ".";
  const std::string prefix = target.filename().string() + ".";
  std::error_code ec;
  for (auto it = std::filesystem::directory_iterator(dir, ec); !ec && it != std::filesystem::directory_iterator();
       it.increment(ec)) {
    const std::string entry = it->path().filename().string();
    if (!entry.starts_with(prefix)) continue;
    // The writer's part must follow the target's name directly.
    const auto writer = temporary_writer(entry, temp_suffix);
    if (!writer || entry.rfind('.', entry.size() - temp_suffix.size() - 1) != prefix.size() - 1) continue;
    if (process_gone(*writer)) ::unlink(it->path().c_str());
  }
}

Result<std::string, ReadError> read_private_bounded(const std::filesystem::path& path,
                                                    std::size_t max_bytes) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) {
    int e = errno;
    return err(ReadError{e == ENOENT ? ReadRefusal::missing : ReadRefusal::io,
                         system_error_text(e)});
  }
  if (S_ISLNK(st.st_mode)) return err(ReadError{ReadRefusal::symlink, {}});
  if (!S_ISREG(st.st_mode)) {
    return err(ReadError{ReadRefusal::not_regular, {}});
  }

  // The path may be swapped between lstat and open: O_NOFOLLOW refuses a
  // link, O_NONBLOCK keeps a fifo from blocking, and fstat decides.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    ReadRefusal kind = e == ENOENT ? ReadRefusal::missing
                       : e == ELOOP ? ReadRefusal::symlink
                                    : ReadRefusal::io;
    return err(ReadError{kind, system_error_text(e)});
  }
  Fd file(fd);
  if (::fstat(file.get(), &st) != 0) {
    return err(ReadError{ReadRefusal::io, system_error_text(errno)});
  }
  if (!S_ISREG(st.st_mode)) {
    return err(ReadError{ReadRefusal::not_regular, {}});
  }
  if ((st.st_mode & 077) != 0) {
    return err(ReadError{ReadRefusal::not_private, {}});
  }
  if (st.st_size < 0 || static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    return err(ReadError{ReadRefusal::too_large, {}});
  }
  return read_fd_bounded(file.get(), max_bytes, static_cast<std::size_t>(st.st_size));
}

Result<std::string, ReadError> read_bounded(const std::filesystem::path& path, std::size_t max_bytes) {
  // O_NONBLOCK keeps a fifo from blocking; a device is read like a file.
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) {
    int e = errno;
    return err(ReadError{e == ENOENT ? ReadRefusal::missing : ReadRefusal::io, system_error_text(e)});
  }
  Fd file(fd);
  return read_fd_bounded(file.get(), max_bytes, 0);
}

Result<std::string, int> read_whole_errno(const std::filesystem::path& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(errno);
  Fd file(fd);
  std::string out;
  char buf[kReadChunk];
  for (;;) {
    ssize_t n = ::read(file.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno);
    }
    if (n == 0) return out;
    out.append(buf, static_cast<std::size_t>(n));
  }
}

Result<std::string, std::string> read_whole(const std::filesystem::path& path) {
  auto read = read_whole_errno(path);
  if (!read) return err(system_error_text(read.error()));
  return std::move(read).value();
}

}  // namespace vyr::files
