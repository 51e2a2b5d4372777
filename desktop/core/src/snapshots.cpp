#include "vyr/core/snapshots.hpp"

#include <algorithm>
#include <optional>

#include "vyr/common/time.hpp"
#include "vyr/core/engine.hpp"

namespace vyr::core {
namespace {

using json::Json;

const Json* member(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? nullptr : &*it;
}

std::optional<std::string> required_text(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (v == nullptr || !v->is_string()) return std::nullopt;
  return v->get<std::string>();
}

std::optional<std::uint64_t> required_count(const Json& object, const char* key) {
  const Json* v = member(object, key);
  if (v == nullptr || !json::is_unsigned(*v)) return std::nullopt;
  return v->get<std::uint64_t>();
}

std::optional<SnapshotRecord> read_snapshot(const Json& element) {
  if (!element.is_object()) return std::nullopt;
  SnapshotRecord r;
  auto id = required_text(element, "id");
  auto start = required_text(element, "startTime");
  auto end = required_text(element, "endTime");
  if (!id || !start || !end) return std::nullopt;
  r.id = std::move(*id);
  r.start_time = std::move(*start);
  r.end_time = std::move(*end);

  const Json* source = member(element, "source");
  if (source == nullptr || !source->is_object()) return std::nullopt;
  auto path = required_text(*source, "path");
  if (!path) return std::nullopt;
  r.source_path = std::move(*path);

  // Absent stats mean zero counts; a null one is not a stats object.
  if (const Json* stats = member(element, "stats"); stats != nullptr) {
    if (!stats->is_object()) return std::nullopt;
    auto total = required_count(*stats, "totalSize");
    auto files = required_count(*stats, "fileCount");
    auto cached = required_count(*stats, "cachedFiles");
    auto dirs = required_count(*stats, "dirCount");
    if (!total || !files || !cached || !dirs) return std::nullopt;
    r.total_size = *total;
    r.file_count = *files + *cached;  // wraps, as unsigned sums do
    r.directory_count = *dirs;
  }

  const Json* root = member(element, "rootEntry");
  if (root == nullptr || !root->is_object()) return std::nullopt;
  auto obj = required_text(*root, "obj");
  if (!obj) return std::nullopt;
  r.root_object_id = std::move(*obj);
  return r;
}

}  // namespace

void sort_newest_first(std::vector<SnapshotRecord>& list) {
  // The engine trims trailing zeros from the fraction ("06.5Z", "06.51Z",
  // "06Z"), so the texts do not sort as the instants do.
  struct Keyed {
    std::optional<time::Instant> instant;
    SnapshotRecord record;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(list.size());
  for (auto& r : list) {
    auto instant = time::parse_rfc3339(r.end_time);
    keyed.push_back({instant ? std::optional(*instant) : std::nullopt, std::move(r)});
  }
  const auto newer = [](const Keyed& a, const Keyed& b) {
    if (a.instant && b.instant) return *a.instant > *b.instant;
    if (a.instant || b.instant) return a.instant.has_value();  // readable times first
    // std::string compares bytes as unsigned; a prefix sorts before the longer text.
    return a.record.end_time > b.record.end_time;
  };
  // The engine lists oldest first: a list in strictly rising order only
  // needs turning round (no two records are equal, so no order among equals
  // is lost), and one already newest first stays; either costs one pass
  // where a sort costs more per record the longer the history grows.
  const bool strictly_rising =
      std::adjacent_find(keyed.begin(), keyed.end(), [&](const Keyed& a, const Keyed& b) { return !newer(b, a); }) ==
      keyed.end();
  if (strictly_rising) {
    std::reverse(keyed.begin(), keyed.end());
  } else if (!std::is_sorted(keyed.begin(), keyed.end(), newer)) {
    std::stable_sort(keyed.begin(), keyed.end(), newer);
  }
  list.clear();
  for (auto& k : keyed) list.push_back(std::move(k.record));
}

Json to_json(const SnapshotRecord& v) {
  Json o = Json::object();
  o["id"] = v.id;
  o["sourcePath"] = v.source_path;
  o["startTime"] = v.start_time;
  o["endTime"] = v.end_time;
  o["totalSize"] = v.total_size;
  o["fileCount"] = v.file_count;
  o["directoryCount"] = v.directory_count;
  o["rootObjectId"] = v.root_object_id;
  return o;
}

Json to_json(const std::vector<SnapshotRecord>& list) {
  return json::array_of(list, [](const SnapshotRecord& r) { return to_json(r); });
}

Result<std::vector<SnapshotRecord>, std::string> parse_snapshots(std::string_view engine_output) {
  // Each element is read into its record as soon as it is parsed and then
  // dropped: the whole tree of a long history never stands in memory, where
  // it cost more per point the longer the list grew.
  std::vector<SnapshotRecord> list;
  bool readable = true;
  auto parsed = json::parse_strict_streaming(engine_output, "", [&](json::Json& element) {
    if (!readable) return;
    auto record = read_snapshot(element);
    if (!record) {
      readable = false;
      return;
    }
    list.push_back(std::move(*record));
  });
  if (!parsed || !parsed->is_array() || !readable) return err(kSnapshotHistoryUnreadable);
  sort_newest_first(list);
  return list;
}

const SnapshotRecord* find_snapshot(const std::vector<SnapshotRecord>& list, std::string_view id) {
  auto it = std::find_if(list.begin(), list.end(), [&](const SnapshotRecord& r) { return r.id == id; });
  return it == list.end() ? nullptr : &*it;
}

Result<std::vector<SnapshotRecord>, std::string> list_snapshots_internal(AppState& state, const OperationPermit&) {
  auto out = run_kopia(state, {"snapshot", "list", "--json"});
  if (!out) return err(std::move(out.error()));
  return parse_snapshots(*out);
}

}  // namespace vyr::core
