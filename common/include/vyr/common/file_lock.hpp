#pragma once
// An advisory lock (flock) held on a lock file for the lifetime of
// the value; serialises read-modify-write cycles between processes.
#include <filesystem>

#include "vyr/common/result.hpp"

namespace vyr::files {

class FileLock {
 public:
  enum class Mode { Exclusive, Shared };

  // Creates the lock file (mode 0600) when absent and waits for the lock.
  // The error is an errno value.
  static Result<FileLock, int> acquire(const std::filesystem::path& lock_path, Mode mode = Mode::Exclusive);
  // The exclusive lock if nobody holds the lock now; EWOULDBLOCK otherwise.
  static Result<FileLock, int> try_acquire(const std::filesystem::path& lock_path);

  FileLock(FileLock&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  FileLock& operator=(FileLock&&) = delete;
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;
  ~FileLock();

  // Whether `lock_path` still names the file this lock is held on. A lock
  // file may be removed by whoever holds it; a lock taken on the removed
  // file then guards nothing, and its taker must start again.
  bool still_at(const std::filesystem::path& lock_path) const;

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
};

}  // namespace vyr::files
