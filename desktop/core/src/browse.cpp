#include "vyr/core/browse.hpp"

#include <algorithm>
#include <charconv>
#include <optional>

#include "vyr/common/hex.hpp"
#include "vyr/common/json.hpp"
#include "vyr/common/text.hpp"
#include "vyr/common/time.hpp"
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

// The engine pads the object id of a listing line to this many columns.
constexpr std::size_t kObjectIdColumns = 34;

// The engine's lines as it wrote them, without their line feeds. The runner
// puts a line feed after each line it delivered, which kept its own, so the
// engine's "a\n\nb\n" arrives as "a\n\n\n\nb\n\n"; text with one line
// feed per line reads the same when it has no empty lines.
std::vector<std::string_view> engine_lines(std::string_view out) {
  std::vector<std::string_view> lines;
  while (!out.empty()) {
    const std::size_t cut = std::min(out.find('\n'), out.size());
    lines.push_back(out.substr(0, cut));
    out.remove_prefix(std::min(cut + 1, out.size()));
    if (!out.empty() && out.front() == '\n') out.remove_prefix(1);
  }
  return lines;
}

std::optional<std::string> text_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

// Absent is 0, as the engine leaves zero sizes out.
std::optional<std::uint64_t> count_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return 0;
  if (!json::is_unsigned(*it)) return std::nullopt;
  return it->get<std::uint64_t>();
}

// Absent is the engine's zero time, the Unix epoch.
std::optional<time::Instant> time_member(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return time::Instant(0, 0);
  if (!it->is_string()) return std::nullopt;
  auto when = time::parse_rfc3339(it->get<std::string>());
  if (!when) return std::nullopt;
  return *when;
}

// As the listing prints a time: local, "2006-01-02 15:04:05 MST" in Go's
// layout, the zone's offset where it has no letters.
std::string engine_local_time(time::Instant when) {
  const auto t = time::to_time_point(when);
  std::string zone = time::format_local(t, "%Z");
  if (zone.empty()) zone = time::format_local(t, "%z");
  return time::format_local(t, "%Y-%m-%d %H:%M:%S") + " " + zone;
}

SnapshotEntry entry_of(std::string_view base, std::string_view name, const char* kind, std::uint64_t size,
                       std::string modified_at, std::string object_id) {
  SnapshotEntry e;
  e.name = std::string(name);
  e.relative_path = base.empty() ? e.name : std::string(base) + "/" + e.name;
  e.kind = kind;
  e.size = size;
  e.modified_at = std::move(modified_at);
  e.object_id = std::move(object_id);
  return e;
}

// By kind (directories, files, symbolic links), then by the lower-cased
// name, both by bytes; ties keep the engine's order.
std::vector<SnapshotEntry> sorted(std::vector<SnapshotEntry> entries) {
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
  for (const std::string_view line : engine_lines(decoded)) {
    // The engine writes "%v %12s %v %-34v %v%v": mode, size, date, time and
    // zone (none holds a blank), the object id padded to 34 columns, one
    // blank, then the name exactly as stored.
    std::vector<std::string_view> fields;
    std::size_t at = 0;
    while (fields.size() < 6) {
      at = line.find_first_not_of(' ', at);
      if (at == std::string_view::npos) return err(kEntryUnreadable);
      const std::size_t end = std::min(line.find(' ', at), line.size());
      fields.push_back(line.substr(at, end - at));
      at = end;
    }
    auto size = read_size(fields[1]);
    if (!size) return err(kEntrySizeUnreadable);
    // Where the layout puts the name, or (in text with less padding than the
    // engine's) where the next field begins.
    const std::size_t id_begin = static_cast<std::size_t>(fields[5].data() - line.data());
    const std::size_t by_layout = id_begin + std::max<std::size_t>(fields[5].size(), kObjectIdColumns) + 1;
    const std::size_t name_begin = std::min({by_layout, line.find_first_not_of(' ', at), line.size()});
    const std::string_view shown = line.substr(name_begin);
    if (shown.empty()) continue;
    std::string_view name = without_error_count(shown);
    while (!name.empty() && name.back() == '/') name.remove_suffix(1);
    entries.push_back(entry_of(base, name, kind_of(fields[0]), *size,
                               std::string(fields[2]) + " " + std::string(fields[3]) + " " + std::string(fields[4]),
                               std::string(fields[5])));
  }
  return sorted(std::move(entries));
}

Result<std::vector<SnapshotEntry>, std::string> parse_directory_object(std::string_view engine_output,
                                                                       std::string_view base) {
  auto parsed = json::parse_strict(text::trim(text::utf8_lossy(engine_output)));
  if (!parsed || !parsed->is_object()) return err(kEntryUnreadable);
  const Json& dir = *parsed;
  auto stream = dir.find("stream");
  auto list = dir.find("entries");
  if (stream == dir.end() || *stream != "kopia:directory" || list == dir.end() || !list->is_array()) {
    return err(kEntryUnreadable);
  }
  std::vector<SnapshotEntry> entries;
  for (const Json& e : *list) {
    if (!e.is_object()) return err(kEntryUnreadable);
    auto name = text_member(e, "name");
    auto type = text_member(e, "type");
    auto object_id = text_member(e, "obj");
    if (!name || name->empty() || !object_id) return err(kEntryUnreadable);
    // A folder shows its summary's total size and newest time, as the
    // engine's reader gives them to its listing.
    const Json* summary = nullptr;
    if (auto summ = e.find("summ"); type == "d" && summ != e.end() && summ->is_object()) summary = &*summ;
    auto size = count_member(summary != nullptr ? *summary : e, "size");
    auto when = time_member(summary != nullptr ? *summary : e, summary != nullptr ? "maxTime" : "mtime");
    if (!size || !when) return err(kEntryUnreadable);
    const char* kind = type == "d" ? "directory" : type == "s" ? "symlink" : "file";
    entries.push_back(entry_of(base, *name, kind, *size, engine_local_time(*when), std::move(*object_id)));
  }
  return sorted(std::move(entries));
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
  auto listed = parse_snapshot_entries(*out, relative_path);
  if (listed) return listed;
  // Only a name holding a line feed makes a line of the listing that its
  // layout cannot read; the folder's own object holds every name exactly.
  auto object = run_kopia(state, {"show", target});
  if (!object) return err(std::move(object.error()));
  auto exact = parse_directory_object(*object, relative_path);
  if (!exact) return listed;
  return exact;
}

Result<std::vector<SnapshotEntry>, std::string> list_snapshot_entries(AppState& state, const std::string& snapshot_id,
                                                                      const std::string& relative_path) {
  auto permit = state.operation_lock.acquire();
  return list_snapshot_entries_internal(state, permit, snapshot_id, relative_path);
}

}  // namespace vyr::core
