#include "vyr/core/browse.hpp"

#include <algorithm>
#include <charconv>

#include "vyr/common/hex.hpp"
#include "vyr/common/text.hpp"
#include "vyr/core/engine.hpp"
#include "vyr/core/snapshots.hpp"

namespace vyr::core {
namespace {

using json::Json;

std::optional<std::uint64_t> read_size(std::string_view field) {
  if (!field.empty() && field.front() == '+') field.remove_prefix(1);
  if (field.empty() || !std::all_of(field.begin(), field.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    return std::nullopt;
  }
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(field.data(), field.data() + field.size(), value);
  if (ec != std::errc() || end != field.data() + field.size()) return std::nullopt;
  return value;
}

// The engine writes " (N errors)" after a folder's "/" when entries of it
// could not be read; names never hold "/", so that suffix is never a name.
std::string_view without_error_count(std::string_view name) {
  constexpr std::string_view tail = " errors)";
  if (name.size() < tail.size() || name.substr(name.size() - tail.size()) != tail) return name;
  std::string_view rest = name.substr(0, name.size() - tail.size());
  const std::size_t digits_begin = rest.find_last_not_of("0123456789") + 1;
  if (digits_begin == rest.size()) return name;
  rest = rest.substr(0, digits_begin);
  constexpr std::string_view open = "/ (";
  if (rest.size() < open.size() || rest.substr(rest.size() - open.size()) != open) return name;
  return rest.substr(0, rest.size() - open.size() + 1);  // keeps the "/"
}

const char* kind_of(std::string_view mode) {
  switch (mode.front()) {
    case 'L':
    case 'l':
      return "symlink";
    case 'd':
      return "directory";
    default:
      return "file";
  }
}

}  // namespace

Json to_json(const SnapshotEntry& v) {
  Json o = Json::object();
  o["name"] = v.name;
  o["relativePath"] = v.relative_path;
  o["kind"] = v.kind;
  o["size"] = v.size;
  o["modifiedAt"] = v.modified_at;
  o["objectId"] = v.object_id;
  return o;
}

Json to_json(const std::vector<SnapshotEntry>& list) {
  return json::array_of(list, [](const SnapshotEntry& e) { return to_json(e); });
}

Result<std::string, std::string> safe_relative_path(std::string_view path) {
  if (!path.empty() && path.front() == '/') return err(kSnapshotPathInvalid);
  for (std::size_t start = 0; start <= path.size();) {
    std::size_t end = path.find('/', start);
    if (end == std::string_view::npos) end = path.size();
    if (path.substr(start, end - start) == "..") return err(kSnapshotPathInvalid);
    start = end + 1;
  }
  return std::string(path);
}

Result<std::vector<SnapshotEntry>, std::string> parse_snapshot_entries(std::string_view engine_output,
                                                                       std::string_view base) {
  const std::string decoded = text::utf8_lossy(engine_output);
  std::vector<SnapshotEntry> entries;
  std::string_view rest = decoded;
  while (!rest.empty()) {
    const std::size_t cut = rest.find('\n');
    const std::string line = text::trim(rest.substr(0, cut));
    rest = cut == std::string_view::npos ? std::string_view() : rest.substr(cut + 1);
    if (line.empty()) continue;

    const auto fields = text::split_white_space(line);
    if (fields.size() < 6) return err(kEntryUnreadable);
    auto size = read_size(fields[1]);
    if (!size) return err(kEntrySizeUnreadable);
    const std::size_t after_id = static_cast<std::size_t>(fields[5].data() - line.data()) + fields[5].size();
    // The line is trimmed, so only leading white space is left to remove.
    const std::string shown = text::trim(std::string_view(line).substr(after_id));
    if (shown.empty()) continue;
    std::string_view name = without_error_count(shown);
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);

    SnapshotEntry e;
    e.name = std::string(name);
    e.relative_path = base.empty() ? e.name : std::string(base) + "/" + e.name;
    e.kind = kind_of(fields[0]);
    e.size = *size;
    e.modified_at = std::string(fields[2]) + " " + std::string(fields[3]) + " " + std::string(fields[4]);
    e.object_id = std::string(fields[5]);
    entries.push_back(std::move(e));
  }

  struct Keyed {
    std::string lowered;
    SnapshotEntry entry;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(entries.size());
  for (auto& e : entries) keyed.push_back({text::lower_case(e.name), std::move(e)});
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.entry.kind != b.entry.kind) return a.entry.kind < b.entry.kind;
    return a.lowered < b.lowered;
  });
  entries.clear();
  for (auto& k : keyed) entries.push_back(std::move(k.entry));
  return entries;
}

Result<std::vector<SnapshotEntry>, std::string> list_snapshot_entries_internal(AppState& state,
                                                                               const OperationPermit& permit,
                                                                               const std::string& snapshot_id,
                                                                               const std::string& relative_path) {
  if (!hex::all_digits(snapshot_id)) return err(kSnapshotIdInvalid);
  if (auto safe = safe_relative_path(relative_path); !safe) return err(std::move(safe.error()));
  auto list = list_snapshots_internal(state, permit);
  if (!list) return err(std::move(list.error()));
  const SnapshotRecord* found = find_snapshot(*list, snapshot_id);
  if (found == nullptr) return err(kSnapshotGone);

  std::string target = found->root_object_id;
  if (!relative_path.empty()) target += "/" + relative_path;
  auto out = run_kopia(state, {"ls", target, "--long", "--show-object-id"});
  if (!out) return err(std::move(out.error()));
  return parse_snapshot_entries(*out, relative_path);
}

Result<std::vector<SnapshotEntry>, std::string> list_snapshot_entries(AppState& state, const std::string& snapshot_id,
                                                                      const std::string& relative_path) {
  auto permit = state.operation_lock.acquire();
  return list_snapshot_entries_internal(state, permit, snapshot_id, relative_path);
}

}  // namespace vyr::core
