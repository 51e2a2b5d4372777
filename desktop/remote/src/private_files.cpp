/*
 * Writes owner-only JSON files and reads one back under a size limit while checking that it stays
 * the same file throughout. A read inspects the path, opens it, reads it and inspects it again,
 * and a hook can run after each of the first three steps. A missing file is reported as an empty
 * optional, apart from the errors.
 */
#include "vyr/remote/private_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "vyr/common/files.hpp"

namespace vyr::remote {
namespace {

constexpr const char* kUnsafe = "VYR fleet result permissions are unsafe.";
constexpr const char* kTooLarge = "VYR fleet result history is too large.";
constexpr const char* kNotOpened = "VYR fleet result history could not be opened safely.";
constexpr const char* kChangedOpening = "VYR fleet result history changed while it was being opened.";
constexpr const char* kChangedReading = "VYR fleet result history changed while it was being read.";

// True for a regular file without any group or other permission bits: 0600 passes, while 0640
// leaves 040 under the mask and fails.
bool private_regular(const struct stat& st) { return S_ISREG(st.st_mode) && (st.st_mode & 077) == 0; }
// Device and inode together identify a file, so a different file put under the same path is
// noticed.
bool same_file(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }
bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// Must be called directly after the failing call, before anything else can change errno.
std::string system_text() { return files::os_error_text(errno); }

// Closes the descriptor on each return path of the reader.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

}  // namespace

Status write_remote_private_json(const std::filesystem::path& path, const json::Json& record) {
  const auto parent = path.parent_path();
  if (parent.empty() || path.filename().empty()) return err("VYR remote settings path is invalid.");
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return err(files::os_error_text(ec.value()));
  if (::chmod(parent.c_str(), 0700) != 0) return err(system_text());
  // The common writer's temporary name holds the process id and a counter
  // of its own, so two writes of this process never share one.
  files::WriteOptions options;
  options.durable = false;
  auto written = files::write_private_atomic(path, json::to_file_form(record), options);
  if (!written) return err(written.error().system_message);
  return ok_status();
}

Result<std::optional<std::string>, std::string> read_private_bounded_file_with_hook(const std::filesystem::path& path,
                                                                                   std::size_t limit,
                                                                                   const ReadHook& hook) {
  const auto at = [&](ReadStep step) {
    if (hook) hook(step);
  };
  struct stat first {};
  // lstat does not follow links, so a symbolic link is seen as such and fails the regular-file
  // check.
  if (::lstat(path.c_str(), &first) != 0) {
    if (errno == ENOENT) return std::optional<std::string>();
    return err(system_text());
  }
  if (!private_regular(first)) return err(kUnsafe);
  if (static_cast<std::uint64_t>(first.st_size) > limit) return err(kTooLarge);
  at(ReadStep::checked);

  Fd file;
  file.fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (file.fd < 0) return err(kNotOpened);
  struct stat opened {};
  if (::fstat(file.fd, &opened) != 0) return err(system_text());
  // The path may have changed between lstat and open, so the opened file is compared with the one
  // inspected first.
  if (!private_regular(opened) || !same_file(opened, first)) return err(kChangedOpening);
  if (static_cast<std::uint64_t>(opened.st_size) > limit) return err(kTooLarge);
  at(ReadStep::opened);

  std::string bytes;
  char buffer[65536];
  // Reads up to one byte past the limit, so that a file which grew after the size check is noticed
  // without reading all of it. With a limit of 10, an 11-byte file ends the loop at 11 and is
  // refused; a 10-byte file asks for one more byte and gets end of file.
  while (bytes.size() <= limit) {
    const std::size_t want = std::min(sizeof buffer, limit + 1 - bytes.size());
    const ssize_t n = ::read(file.fd, buffer, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return err(system_text());
    }
    if (n == 0) break;
    bytes.append(buffer, static_cast<std::size_t>(n));
  }
  if (bytes.size() > limit) return err(kTooLarge);
  at(ReadStep::read);

  struct stat after {};
  if (::fstat(file.fd, &after) != 0) return err(system_text());
  struct stat again {};
  if (::lstat(path.c_str(), &again) != 0) return err(kChangedReading);
  // The open file and the path are both checked again: the path must still name the first file,
  // and size and both times must match those at opening. A write during the read therefore gives
  // an error instead of mixed content.
  const bool unchanged = private_regular(after) && private_regular(again) && same_file(after, first) &&
                         same_file(again, first) && after.st_size == opened.st_size &&
                         same_time(after.st_mtim, opened.st_mtim) && same_time(after.st_ctim, opened.st_ctim);
  if (!unchanged) return err(kChangedReading);
  return std::optional<std::string>(std::move(bytes));
}

}  // namespace vyr::remote
