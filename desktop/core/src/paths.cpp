/*
 * Resolves the folders a user picks, compares paths and asks the operating system about a folder
 * before it is used. The overlap test works on text alone and never touches the disk, so links and
 * ".." must be resolved first, which is what canonical_directory does. Failures come back as a
 * sentence to show or as an errno value, but a folder that stat or statfs cannot query raises no
 * objection here.
 */
#include "vyr/core/paths.hpp"

#include <dirent.h>
#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>
#ifdef __APPLE__
#include <sys/mount.h>
#include <sys/param.h>

#include <cstring>
#else
#include <linux/magic.h>
#include <sys/vfs.h>
#endif

#include <algorithm>
#include <iterator>
#include <memory>
#include <vector>

#include "vyr/common/text.hpp"

namespace vyr::core {
namespace {

// A leading "/" is a component of its own; empty and "." components vanish.
std::vector<std::string_view> components(std::string_view path) {
  // The parts are views into `path`, so they are good only while the caller's text lives.
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') out.emplace_back("/");
  std::size_t start = 0;
  // "/a//b/." gives "/", "a", "b": the empty part between the slashes and the final "." are
  // dropped. A ".." is kept as an ordinary component.
  while (start <= path.size()) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view part = path.substr(start, end - start);
    if (!part.empty() && part != ".") out.push_back(part);
    start = end + 1;
  }
  return out;
}

bool starts_with(const std::vector<std::string_view>& whole, const std::vector<std::string_view>& prefix) {
  if (prefix.size() > whole.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (whole[i] != prefix[i]) return false;
  }
  return true;
}

}  // namespace

Result<std::filesystem::path, std::string> canonical_directory(std::string_view path, std::string_view role) {
  const std::string unavailable = "The selected " + std::string(role) + " is no longer available.";
  const std::string input(path);
  // A text with a NUL byte cannot name a file.
  if (input.find('\0') != std::string::npos) return err(unavailable);
  // realpath allocates the buffer itself when given null, so it must go back through free. It also
  // fails for a path that does not exist.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(input.c_str(), nullptr), &::free);
  if (!resolved) return err(unavailable);
  struct stat st {};
  if (::stat(resolved.get(), &st) != 0) return err(unavailable);
  if (!S_ISDIR(st.st_mode)) return err("The selected " + std::string(role) + " is not a folder.");
  return std::filesystem::path(resolved.get());
}

// Whole components are compared, so "/a/b" overlaps "/a/b/c" and itself but not "/a/bc". An empty
// path has no components and so overlaps everything.
bool paths_overlap(std::string_view a, std::string_view b) {
  const auto ca = components(a);
  const auto cb = components(b);
  return starts_with(ca, cb) || starts_with(cb, ca);
}

std::string path_text(const std::filesystem::path& path) { return text::utf8_lossy(path.native()); }

Status refuse_kernel_filesystem(const std::filesystem::path& folder) {
  struct statfs fs {};
  if (::statfs(folder.c_str(), &fs) != 0) return ok_status();  // nothing known against it
#ifdef __APPLE__
  const bool generated = std::strcmp(fs.f_fstypename, "devfs") == 0;
#else
  static constexpr decltype(fs.f_type) kGenerated[] = {
      PROC_SUPER_MAGIC, SYSFS_MAGIC,         DEBUGFS_MAGIC,    TRACEFS_MAGIC,   SECURITYFS_MAGIC,
      SELINUX_MAGIC,    SMACK_MAGIC,         AAFS_MAGIC,       CGROUP_SUPER_MAGIC, CGROUP2_SUPER_MAGIC,
      RDTGROUP_SUPER_MAGIC, PSTOREFS_MAGIC,  EFIVARFS_MAGIC,   BPF_FS_MAGIC,    DEVPTS_SUPER_MAGIC,
      BINFMTFS_MAGIC,   NSFS_MAGIC,          OPENPROM_SUPER_MAGIC, USBDEVICE_SUPER_MAGIC,
  };
  const bool generated = std::find(std::begin(kGenerated), std::end(kGenerated), fs.f_type) != std::end(kGenerated);
#endif
  if (!generated) return ok_status();
  return err("Vyr cannot protect " + path_text(folder) +
             " because it lies on a kernel file system whose contents the operating system generates rather than "
             "stores.");
}

Result<bool, int> folder_has_entries(const std::filesystem::path& folder) {
  struct stat st {};
  // A folder that stat cannot reach, such as one not made yet, counts as having no entries;
  // failing to open or read it is an error.
  if (::stat(folder.c_str(), &st) != 0) return false;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return err(errno);
  bool any = false;
  // readdir returns null both at the end and on a failure, and only errno tells them apart, so it
  // must be zero before the loop.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") {
      any = true;
      break;
    }
  }
  // Saved at once because closedir may change errno.
  const int read_errno = errno;
  ::closedir(dir);
  if (!any && read_errno != 0) return err(read_errno);
  return any;
}

}  // namespace vyr::core
