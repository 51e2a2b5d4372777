/*
 * Restarts the desktop after an update, but only once the package on disk reports the expected
 * version. restart_after_update checks the expected text, finds the executable, reads the version
 * from its Info.plist, hands over an enrolled receiver and finally calls app.restart. A failed
 * check returns an error before the restart is tried, so the running process carries on. A
 * receiver that cannot be handed over is instead recorded in a warning file.
 */
#include "vyr/shell/restart.hpp"

#include <sys/stat.h>

#include <cstdint>
#include <memory>
#include <system_error>

#include <plist/plist.h>

#include "vyr/common/files.hpp"
#include "vyr/shell/command_table.hpp"

namespace vyr::shell {
namespace {

// Bounds both the expected version and the one read from the property list.
constexpr std::size_t kMaxVersionBytes = 64;

// plist_t is a void pointer, so a unique_ptr<void> with this deleter can own the tree.
struct PlistFree {
  void operator()(void* p) const { plist_free(static_cast<plist_t>(p)); }
};

// The folder above `p`, as a path's own components give it: none for the
// root and for an empty path.
std::optional<std::filesystem::path> parent_of(const std::filesystem::path& p) {
  // The root needs its own test because parent_path() of "/" is "/" again. A bare "vyr" gives an
  // empty path, and asking for the parent of that gives none.
  if (p.empty() || (p.has_root_path() && !p.has_relative_path())) return std::nullopt;
  return p.parent_path();
}

// stat follows symbolic links, so a link to a regular file counts. A failure of any kind reads as
// false.
bool is_regular_file_followed(const std::filesystem::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<std::string, std::string> installed_version(const std::filesystem::path& executable) {
  auto folder = parent_of(executable);
  std::optional<std::filesystem::path> contents = folder ? parent_of(*folder) : std::nullopt;
  if (!contents) return err("VYR could not locate installed version metadata.");
  const auto plist = *contents / "Info.plist";
  std::error_code ec;
  const auto size = std::filesystem::file_size(plist, ec);
  // Keeps a huge file from being read into memory. read_bundle_version tests the size again on the
  // bytes it really gets, as the file may change in between.
  if (ec || size > kMaxInfoPlistBytes) return err("VYR could not verify the installed application version.");
  auto bytes = files::read_whole(plist);
  if (!bytes) return err("VYR could not verify the installed application version.");
  auto version = read_bundle_version(*bytes);
  if (!version) {
    return err(version.error() == PlistFault::unreadable ? "VYR could not verify the installed application version."
                                                         : "VYR installed application version metadata is invalid.");
  }
  return std::move(*version);
}

// A receiver problem is recorded for the remote-target view; it never stops
// the restart once the hand-over calls exist.
void hand_over_receiver(TargetHandoff& handoff, const std::filesystem::path& folder) {
  const auto warning = folder / "handoff-warning.json";
  auto version = handoff.installed_target_version();
  // Activation needs a version, so without one the warning is saved under "unknown" and nothing is
  // activated.
  if (!version) {
    (void)handoff.save_target_handoff_warning(warning, "unknown", version.error());
    return;
  }
  auto activated = handoff.activate_remote_target_launch_agent(*version, folder / "readiness.json");
  if (activated) {
    std::error_code ignored;
    // Clears a warning left by an earlier attempt; a file that is not there is no error.
    std::filesystem::remove(warning, ignored);
  } else {
    (void)handoff.save_target_handoff_warning(warning, *version, activated.error());
  }
}

}  // namespace

// Checks length and characters only, not the version's shape: "1.2" passes, "1 2" does not.
bool valid_expected_version(std::string_view version) {
  if (version.empty() || version.size() > kMaxVersionBytes) return false;
  for (char c : version) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                    c == '-' || c == '+';
    if (!ok) return false;
  }
  return true;
}

Result<std::string, PlistFault> read_bundle_version(std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxInfoPlistBytes) return err(PlistFault::unreadable);
  plist_t raw = nullptr;
  plist_from_memory(bytes.data(), static_cast<std::uint32_t>(bytes.size()), &raw);
  // Owns the tree from here on, so each later return frees it. `node` and `text` point into that
  // tree, which is why the result is copied into a new string.
  std::unique_ptr<void, PlistFree> root(raw);
  if (raw == nullptr) return err(PlistFault::unreadable);
  if (plist_get_node_type(raw) != PLIST_DICT) return err(PlistFault::invalid);
  plist_t node = plist_dict_get_item(raw, "CFBundleShortVersionString");
  if (node == nullptr || plist_get_node_type(node) != PLIST_STRING) return err(PlistFault::invalid);
  std::uint64_t length = 0;
  const char* text = plist_get_string_ptr(node, &length);
  if (text == nullptr || length == 0 || length > kMaxVersionBytes) return err(PlistFault::invalid);
  return std::string(text, static_cast<std::size_t>(length));
}

Status restart_after_update(App& app, const std::string& expected) {
  if (!valid_expected_version(expected)) return err("VYR refused an invalid expected update version.");
  auto executable = app.adapters().exe_path->executable_path();
  if (!executable) return err("VYR could not locate the installed application.");
  auto installed = installed_version(*executable);
  if (!installed) return err(std::move(installed.error()));
  // An exact text comparison: "1.0.0" and "1.0.0+1" count as different versions.
  if (*installed != expected) {
    return err("VYR downloaded version " + expected + ", but the installed application still reports " + *installed +
               ". The old process was kept running safely.");
  }

  TargetHandoff& handoff = *app.adapters().handoff;
  auto paths = handoff.remote_target_paths();
  if (!paths) return err(std::move(paths.error()));
  // The receiver's config file is the sign of enrolment; without it the hand-over is skipped.
  if (is_regular_file_followed(paths->config_json)) {
    // Restarting an enrolled receiver's desktop without handing the receiver
    // over would leave it on the old package; refuse until that can be done.
    if (!handoff.available()) return err(kRemoteNotAvailable);
    hand_over_receiver(handoff, paths->config_json.parent_path());
  }
  // Comes last so that the hand-over is finished before the restart begins.
  return app.restart(*executable);
}

}  // namespace vyr::shell
