#include "vyr/core/restore.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include "vyr/common/hex.hpp"
#include "vyr/common/time.hpp"
#include "vyr/core/browse.hpp"
#include "vyr/core/engine.hpp"
#include "vyr/core/paths.hpp"
#include "vyr/core/sentences.hpp"
#include "vyr/core/snapshots.hpp"

namespace vyr::core {
namespace {

namespace fs = std::filesystem;

// What both restores know before they make anything: the recovery point,
// the restore folder's path (the destination resolved, then "<word> <local
// time>") and the configuration of this moment.
struct Plan {
  SnapshotRecord point;
  std::string folder;
  AppConfig config;
};

Result<Plan, std::string> plan(AppState& state, const OperationPermit& permit, const std::string& snapshot_id,
                               const std::string& destination, const char* word) {
  auto list = list_snapshots_internal(state, permit);
  if (!list) return err(std::move(list.error()));
  const SnapshotRecord* point = find_snapshot(*list, snapshot_id);
  if (point == nullptr) return err(kSnapshotGone);
  auto dir = canonical_directory(destination, "restore destination");
  if (!dir) return err(std::move(dir.error()));
  const fs::path folder = *dir / (std::string(word) + " " + time::format_local(state.clock.now(), "%Y-%m-%d %H-%M-%S"));
  auto config = read_config(state);
  if (!config) return err(std::move(config.error()));
  return Plan{*point, path_text(folder), std::move(*config)};
}

bool overlaps_any(const std::string& folder, const std::vector<std::string>& sources) {
  return std::any_of(sources.begin(), sources.end(), [&](const std::string& s) { return paths_overlap(folder, s); });
}

// Only the last component is made, and only when nothing is there yet: the
// destination was resolved a moment ago, and whatever now stands at the new
// name (a link planted in a shared folder, another restore of this second)
// is not ours to write into. `folder` is the path the engine is given (its
// text form), so a name that is not UTF-8 cannot send the engine elsewhere.
Status create_exclusively(const fs::path& folder) {
  if (::mkdir(folder.c_str(), 0777) != 0) {
    return err(std::string("Vyr could not create the restore folder: ") + std::strerror(errno));
  }
  return ok_status();
}

// The last component that is neither empty nor "."; none for "." or "./".
std::optional<std::string> last_component(const std::string& relative_path) {
  std::optional<std::string> last;
  for (std::size_t start = 0; start <= relative_path.size();) {
    std::size_t end = relative_path.find('/', start);
    if (end == std::string::npos) end = relative_path.size();
    const std::string part = relative_path.substr(start, end - start);
    if (!part.empty() && part != ".") last = part;
    start = end + 1;
  }
  return last;
}

}  // namespace

Result<std::string, std::string> restore_snapshot_internal(AppState& state, const OperationPermit& permit,
                                                           const std::string& snapshot_id,
                                                           const std::string& destination) {
  if (!hex::all_digits(snapshot_id)) return err(kSnapshotIdInvalid);
  auto p = plan(state, permit, snapshot_id, destination, "Vyr Restore");
  if (!p) return err(std::move(p.error()));
  const std::string& folder_text = p->folder;
  if (overlaps_any(folder_text, p->config.sources)) {
    return err("Choose a restore destination outside the protected folders.");
  }
  if (p->config.repository_path && paths_overlap(folder_text, *p->config.repository_path)) {
    return err("Choose a restore destination outside the backup repository.");
  }

  if (auto made = create_exclusively(fs::path(folder_text)); !made) return err(std::move(made.error()));
  auto out = run_kopia(state, {"snapshot", "restore", p->point.root_object_id, folder_text, "--write-files-atomically",
                               "--skip-owners"});
  if (!out) return err(std::move(out.error()));
  return folder_text;
}

Result<std::string, std::string> restore_snapshot_entry_internal(AppState& state, const OperationPermit& permit,
                                                                 const std::string& snapshot_id,
                                                                 const std::string& relative_path,
                                                                 const std::string& destination) {
  if (auto safe = safe_relative_path(relative_path); !safe) return err(std::move(safe.error()));
  if (relative_path.empty()) return err("Choose a file or folder inside the recovery point.");
  auto p = plan(state, permit, snapshot_id, destination, "Vyr Selective Restore");
  if (!p) return err(std::move(p.error()));
  const std::string& folder_text = p->folder;
  if (overlaps_any(folder_text, p->config.sources) ||
      (p->config.repository_path && paths_overlap(folder_text, *p->config.repository_path))) {
    return err("Choose a destination outside protected data and repositories.");
  }
  // The engine could not be started with such a word; refuse it before the
  // folder is made, as for any other unusable path.
  if (relative_path.find('\0') != std::string::npos) return err(std::string(sentences::kEngineCouldNotStart));

  if (auto made = create_exclusively(fs::path(folder_text)); !made) return err(std::move(made.error()));
  // A path of only "." components names the root: the empty folder stays.
  auto name = last_component(relative_path);
  if (!name) return err(kSnapshotPathInvalid);
  const std::string target = path_text(fs::path(folder_text) / *name);
  auto out = run_kopia(state, {"snapshot", "restore", p->point.root_object_id + "/" + relative_path, target,
                               "--write-files-atomically", "--skip-owners"});
  if (!out) return err(std::move(out.error()));
  return target;
}

Result<std::string, std::string> restore_snapshot(AppState& state, const std::string& snapshot_id,
                                                  const std::string& destination) {
  auto permit = state.operation_lock.acquire();
  return restore_snapshot_internal(state, permit, snapshot_id, destination);
}

Result<std::string, std::string> restore_snapshot_entry(AppState& state, const std::string& snapshot_id,
                                                        const std::string& relative_path,
                                                        const std::string& destination) {
  auto permit = state.operation_lock.acquire();
  return restore_snapshot_entry_internal(state, permit, snapshot_id, relative_path, destination);
}

}  // namespace vyr::core
