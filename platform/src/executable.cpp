#include "vyr/platform/executable.hpp"

#include <cerrno>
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

}  // namespace vyr::platform
