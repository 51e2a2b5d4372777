#pragma once
// Browsing a recovery point: the entries of one folder inside it, as the
// engine's long listing shows them.
//
// Every path inside a recovery point that comes from the page passes
// safe_relative_path first (browsing here, the single-entry restore too):
//     if (auto safe = safe_relative_path(path); !safe) return err(safe.error());
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/common/json.hpp"
#include "vyr/common/result.hpp"
#include "vyr/core/app_state.hpp"

namespace vyr::core {

struct SnapshotEntry {
  std::string name;           // as listed, every trailing "/" removed
  std::string relative_path;  // base + "/" + name, or the name at the root
  std::string kind;           // "directory", "file" or "symlink"
  std::uint64_t size = 0;
  std::string modified_at;  // date, time and zone as the engine printed them
  std::string object_id;

  bool operator==(const SnapshotEntry&) const = default;
};

// Keys: name, relativePath, kind, size, modifiedAt, objectId.
json::Json to_json(const SnapshotEntry& v);
json::Json to_json(const std::vector<SnapshotEntry>& list);

inline constexpr const char* kSnapshotPathInvalid = "The selected snapshot path is not valid.";
inline constexpr const char* kSnapshotIdInvalid = "The selected snapshot identifier is not valid.";
inline constexpr const char* kSnapshotGone = "The selected snapshot is no longer available.";
inline constexpr const char* kEntryUnreadable = "Vyr could not understand a snapshot entry.";
inline constexpr const char* kEntrySizeUnreadable = "Vyr could not understand a snapshot entry size.";

// The text unchanged when it does not begin with "/" and has no ".."
// component (empty and "." components are allowed; "" is the root); else
// kSnapshotPathInvalid.
Result<std::string, std::string> safe_relative_path(std::string_view path);

// The engine's `ls --long --show-object-id` output as the runner returns it,
// sorted: by kind (so directories, files, symbolic links), then by the
// lower-cased name, both compared by bytes; ties keep the engine's order.
// Each name is read exactly where the engine's layout puts it (after the
// object id's 34 columns and one blank), so blanks around it, tabs and
// carriage returns are kept. One line that does not read (a blank one
// included: the layout has none, only a name holding a line feed makes one)
// fails the whole listing. A symbolic link's mode begins with "L" (or "l");
// a folder with failed entries carries " (N errors)" after its "/", which is
// not part of its name.
Result<std::vector<SnapshotEntry>, std::string> parse_snapshot_entries(std::string_view engine_output,
                                                                       std::string_view base);

// The same entries from the folder's directory object as `show` prints it
// (JSON, every name exactly as stored): a folder's size and time are its
// summary's, times are written as the listing writes them (local time,
// "YYYY-MM-DD HH:MM:SS" and the zone). Anything else: kEntryUnreadable.
Result<std::vector<SnapshotEntry>, std::string> parse_directory_object(std::string_view engine_output,
                                                                       std::string_view base);

// The entries of `relative_path` inside the recovery point `snapshot_id`.
// The caller holds the operation lock. The identifier (hex digits only) and
// the path are tested before the engine runs. A listing that does not read
// is read again from the folder's directory object ("show"); when that does
// not read either, the listing's sentence is the answer.
Result<std::vector<SnapshotEntry>, std::string> list_snapshot_entries_internal(AppState& state,
                                                                               const OperationPermit& permit,
                                                                               const std::string& snapshot_id,
                                                                               const std::string& relative_path);

// The "list_snapshot_entries" command: waits for the operation lock, begins
// no job.
Result<std::vector<SnapshotEntry>, std::string> list_snapshot_entries(AppState& state, const std::string& snapshot_id,
                                                                      const std::string& relative_path);

}  // namespace vyr::core
