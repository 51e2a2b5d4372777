#include "store_io.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>


namespace vyr::repository::detail {
Fd& Fd::operator=(Fd&& other) noexcept {
  if (this != &other) {
    close();
    fd_ = other.release();
  }
  return *this;
}

Fd::~Fd() { close(); }

int Fd::close() {
  if (fd_ < 0) return 0;
  const int result = ::close(release());
  return result == 0 ? 0 : errno;
}

namespace {

// Opens `path` (below `folder`, or AT_FDCWD) for reading (O_NONBLOCK: a fifo
// must not hang the reader) and gives its size, refusing anything but a
// regular file within the bound.
Result<std::uint64_t, int> open_bounded(int folder, const char* path, std::uint64_t max_bytes, int& fd_out) {
  int fd = ::openat(folder, path, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return err(errno);
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    int e = errno;
    ::close(fd);
    return err(e);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return err(EINVAL);
  }
  if (st.st_size < 0 || static_cast<std::uint64_t>(st.st_size) > max_bytes) {
    ::close(fd);
    return err(EFBIG);
  }
  fd_out = fd;
  return static_cast<std::uint64_t>(st.st_size);
}

// Growing a buffer of file bytes: its old memory needs no care.
template <class Buffer>
void grow(Buffer& buffer, std::size_t size, std::size_t) {
  buffer.resize(size);
}

// Growing a buffer that may hold an earlier object's content: the bytes
// read so far are kept, and the old memory is wiped before it is freed.
void grow(ObjectBuffer& buffer, std::size_t size, std::size_t keep) { buffer.grow(size, keep); }

// Reads to end of file into `buffer` from offset 0; one byte of room beyond
// the expected size tells end of file from growth. A regular file reads
// short only at its end, so a read that leaves room ends it without another
// call.
template <class Buffer>
Result<std::size_t, int> read_to_end(int fd, std::uint64_t size, std::uint64_t max_bytes, Buffer& buffer) {
  if (size + 1 > buffer.size()) grow(buffer, static_cast<std::size_t>(size) + 1, 0);
  std::size_t length = 0;
  for (;;) {
    if (length == buffer.size()) {
      if (length > max_bytes) return err(EFBIG);
      grow(buffer, buffer.size() * 2 + 4096, length);
    }
    ssize_t n = ::read(fd, buffer.data() + length, buffer.size() - length);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno);
    }
    if (n == 0) break;
    length += static_cast<std::size_t>(n);
    if (length < buffer.size()) break;
  }
  if (length > max_bytes) return err(EFBIG);
  return length;
}

}  // namespace

Result<std::string, int> read_file(const std::filesystem::path& path, std::uint64_t max_bytes) {
  int raw = -1;
  auto size = open_bounded(AT_FDCWD, path.c_str(), max_bytes, raw);
  if (!size) return err(size.error());
  Fd fd(raw);
  std::string out;
  auto length = read_to_end(fd.get(), *size, max_bytes, out);
  if (!length) return err(length.error());
  out.resize(*length);
  return out;
}

Result<std::size_t, int> read_file_into(const std::filesystem::path& path, std::uint64_t max_bytes,
                                        ObjectBuffer& buffer) {
  int raw = -1;
  auto size = open_bounded(AT_FDCWD, path.c_str(), max_bytes, raw);
  if (!size) return err(size.error());
  Fd fd(raw);
  return read_to_end(fd.get(), *size, max_bytes, buffer);
}

Result<std::size_t, int> read_file_into_at(int folder, const char* relative, std::uint64_t max_bytes,
                                           ObjectBuffer& buffer) {
  int raw = -1;
  auto size = open_bounded(folder, relative, max_bytes, raw);
  if (!size) return err(size.error());
  Fd fd(raw);
  return read_to_end(fd.get(), *size, max_bytes, buffer);
}

int ObjectsFolder::get(const std::filesystem::path& root) {
  if (fd_ && root.native() == root_) return fd_.get();
  fd_ = Fd(::open((root / "objects").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  root_ = fd_ ? root.native() : std::string();
  return fd_.get();
}

Result<FileHead, int> read_file_head(const std::filesystem::path& path, std::uint64_t max_bytes,
                                     std::span<std::uint8_t> header) {
  int raw = -1;
  auto size = open_bounded(AT_FDCWD, path.c_str(), max_bytes, raw);
  if (!size) return err(size.error());
  Fd fd(raw);
  FileHead head;
  head.file_size = *size;
  while (head.head_length < header.size()) {
    ssize_t n = ::pread(fd.get(), header.data() + head.head_length, header.size() - head.head_length,
                        static_cast<off_t>(head.head_length));
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(errno);
    }
    if (n == 0) break;
    head.head_length += static_cast<std::size_t>(n);
  }
  return head;
}

}  // namespace vyr::repository::detail
