#pragma once
// Small file helpers of the repository store that keep the errno value, so
// that a missing file can be told from other failures. Every read is bounded
// by the largest file of its kind, tested with fstat before any byte is read:
// a damaged or planted file of many gigabytes costs nothing to refuse.
#include <cstdint>
#include <filesystem>
#include <span>
#include <string>
#include <vector>

#include "object_buffer.hpp"
#include "vyr/common/result.hpp"
#include "vyr/repository/constants.hpp"

namespace vyr::repository::detail {

// An owned file descriptor, closed when dropped.
class Fd {
 public:
  Fd() = default;
  explicit Fd(int fd) : fd_(fd) {}
  Fd(Fd&& other) noexcept : fd_(other.release()) {}
  Fd& operator=(Fd&& other) noexcept;
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd();

  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  // Closes now; 0 or the errno value of close.
  int close();

 private:
  int fd_ = -1;
};

// The largest object file: the header and the largest ciphertext.
inline constexpr std::uint64_t kMaxObjectFileBytes =
    constants::kObjectHeaderSize + constants::kMaxCiphertextLength;
// The largest commit file: a million 64-digit identifiers, each quoted and
// comma-separated (67,000,000 bytes), leave more than 100 KiB for the rest.
inline constexpr std::uint64_t kMaxCommitFileBytes = 64ull << 20;
static_assert(kMaxCommitFileBytes > 1'000'000ull * 67 + 4096);

// Reads a whole regular file of at most `max_bytes`, following links. The
// error is an errno value: EFBIG for a file over the bound (or one that grows
// past it while read), EINVAL for a file that is not regular.
Result<std::string, int> read_file(const std::filesystem::path& path, std::uint64_t max_bytes);

// The same into `buffer`, reusing its memory, and returns the file's length;
// the bytes are buffer[0, length). The buffer may hold an earlier object's
// content: when it must grow, its old memory is wiped first.
Result<std::size_t, int> read_file_into(const std::filesystem::path& path, std::uint64_t max_bytes,
                                        ObjectBuffer& buffer);

// The same for the file at `relative` below the open folder `folder`.
Result<std::size_t, int> read_file_into_at(int folder, const char* relative, std::uint64_t max_bytes,
                                           ObjectBuffer& buffer);

// The objects folder of a repository, opened on first use and kept: each
// object read through it is then opened by the last two names of its path
// rather than looked up from the root again.
class ObjectsFolder {
 public:
  // The folder's descriptor for the repository at `root` (reopened when
  // `root` is another one), or -1 when it cannot be opened.
  int get(const std::filesystem::path& root);

 private:
  std::string root_;
  Fd fd_;
};

// Reads the first `header.size()` bytes of a regular file of at most
// `max_bytes` and gives its size; a shorter file gives the bytes it has.
struct FileHead {
  std::size_t head_length = 0;
  std::uint64_t file_size = 0;
};
Result<FileHead, int> read_file_head(const std::filesystem::path& path, std::uint64_t max_bytes,
                                     std::span<std::uint8_t> header);

}  // namespace vyr::repository::detail
