#include "vyr/common/file_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace vyr::files {

namespace {

Result<int, int> lock(const std::filesystem::path& lock_path, int operation) {
  // O_NOFOLLOW: a link planted at the lock name must not make us create or
  // lock some other file.
  int fd = ::open(lock_path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return err(errno);
  while (::flock(fd, operation) != 0) {
    if (errno == EINTR) continue;
    int e = errno;
    ::close(fd);
    return err(e);
  }
  return fd;
}

}  // namespace

Result<FileLock, int> FileLock::acquire(const std::filesystem::path& lock_path, Mode mode) {
  auto fd = lock(lock_path, mode == Mode::Exclusive ? LOCK_EX : LOCK_SH);
  if (!fd) return err(fd.error());
  return FileLock(*fd);
}

Result<FileLock, int> FileLock::try_acquire(const std::filesystem::path& lock_path) {
  auto fd = lock(lock_path, LOCK_EX | LOCK_NB);
  if (!fd) return err(fd.error());
  return FileLock(*fd);
}

bool FileLock::still_at(const std::filesystem::path& lock_path) const {
  struct stat held {};
  struct stat named {};
  if (fd_ < 0 || ::fstat(fd_, &held) != 0 || ::lstat(lock_path.c_str(), &named) != 0) return false;
  return held.st_dev == named.st_dev && held.st_ino == named.st_ino;
}

FileLock::~FileLock() {
  // Closing the descriptor releases the lock.
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace vyr::files
