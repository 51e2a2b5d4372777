#include "vyr/platform/executable.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#if defined(__APPLE__)
#include <mach-o/dyld.h>

#include <cstdint>
#include <vector>
#endif

#include "vyr/common/files.hpp"

namespace vyr::platform {

Result<std::filesystem::path, std::string> executable_path() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::vector<char> buffer(size + 1);
  if (::_NSGetExecutablePath(buffer.data(), &size) != 0) {
    return err(std::string("the executable path does not fit"));
  }
  std::error_code ec;
  auto resolved = std::filesystem::canonical(buffer.data(), ec);
#else
  // The kernel's own record of the image this process runs.
  std::error_code ec;
  auto resolved = std::filesystem::read_symlink("/proc/self/exe", ec);
#endif
  if (ec) return err(vyr::files::system_error_text(ec.value()));
  return resolved;
}

Status startable_program(const std::filesystem::path& program) {
  struct stat st {};
  if (::stat(program.c_str(), &st) != 0) return err(vyr::files::system_error_text(errno));
  if (!S_ISREG(st.st_mode)) return err(std::string("it is not a regular file"));
  if (::access(program.c_str(), X_OK) != 0) return err(vyr::files::system_error_text(errno));
  const int fd = ::open(program.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return err(vyr::files::system_error_text(errno));
  char head[4] = {};
  const ssize_t n = ::read(fd, head, sizeof head);
  ::close(fd);
#if defined(__APPLE__)
  // Mach-O, either byte order, thin or universal.
  const bool image = n == 4 && (std::memcmp(head, "\xcf\xfa\xed\xfe", 4) == 0 ||
                                std::memcmp(head, "\xfe\xed\xfa\xcf", 4) == 0 ||
                                std::memcmp(head, "\xca\xfe\xba\xbe", 4) == 0);
#else
  const bool image = n == 4 && std::memcmp(head, "\x7f" "ELF", 4) == 0;
#endif
  const bool script = n >= 2 && head[0] == '#' && head[1] == '!';
  if (!image && !script) return err(std::string("it is not a program"));
  return ok_status();
}

}  // namespace vyr::platform
