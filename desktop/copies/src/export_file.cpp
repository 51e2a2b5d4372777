#include "export_file.hpp"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "vyr/common/files.hpp"
#include "vyr/core/paths.hpp"

namespace vyr::copies::detail {
namespace {

// Opens the name for writing without following a link there and without
// waiting for a reader of a FIFO, keeping what is there until it is known to
// be a regular file: the folder may be shared, and whatever another user
// planted at a predictable name must neither redirect the write nor hold
// the operation lock for good. Answers 0 or the errno value; a file of
// another kind answers what truncating it would (EINVAL).
int write_regular_in_place(const std::filesystem::path& path, std::string_view text) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0666);
  if (fd < 0) return errno;
  int failure = 0;
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    failure = errno;
  } else if (!S_ISREG(st.st_mode)) {
    failure = EINVAL;
  } else if (::fcntl(fd, F_SETFL, 0) != 0 || ::ftruncate(fd, 0) != 0) {
    failure = errno;
  } else {
    failure = files::write_all(fd, text);
  }
  // A write the file system only refuses at close (a full network share)
  // is a failed write too.
  if (::close(fd) != 0 && failure == 0 && errno != EINTR) failure = errno;
  return failure;
}

}  // namespace

std::string export_file_name(const time::Clock& clock, std::string_view stem, std::string_view extension) {
  std::string name(stem);
  name += ' ';
  name += time::format_local(clock.now(), "%Y-%m-%d %H-%M-%S");
  name += extension;
  return name;
}

Result<std::string, std::string> write_export(const std::filesystem::path& folder, const std::string& name,
                                              std::string_view text, std::string_view save_sentence) {
  const std::filesystem::path target = folder / name;
  if (const int failure = write_regular_in_place(target, text); failure != 0) {
    return err(std::string(save_sentence) + files::os_error_text(failure));
  }
  return core::path_text(target);
}

}  // namespace vyr::copies::detail
