/*
 * Converts between folder entries and the JSON text of directory objects, and finds an entry by
 * its path inside a stored tree. encode_directory writes what load_directory later reads and
 * checks, and resolve_object_path calls load_directory once for each folder it goes down through.
 * A folder's id is the hash of this text, so the key order and the rules for leaving out fields
 * are part of its identity: changing them gives unchanged folders new ids.
 */
#include "tree.hpp"

#include <optional>

#include "output.hpp"
#include "util.hpp"

namespace kopia_fake {
namespace {

// An entry name must be a single path component. Callers join names with "/", so a name holding a
// slash, or "..", would stand for a different place in the tree.
bool safe_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

// Leaves out untouched when the key is missing or is not a non-negative whole number, so callers
// keep the default they started with.
bool read_u64(const Json& j, const char* key, std::uint64_t& out) {
  if (!j.contains(key) || !j[key].is_number_unsigned()) return false;
  out = j[key].get<std::uint64_t>();
  return true;
}

}  // namespace

Json summary_json(const Summary& s) {
  Json j = Json::object();
  j["size"] = s.size;
  j["files"] = s.files;
  j["symlinks"] = s.symlinks;
  j["dirs"] = s.dirs;
  j["maxTime"] = format_time(s.max_time);
  j["numFailed"] = s.failed;
  return j;
}

// Never fails: each missing or mistyped field keeps its default, and anything but an object gives
// an empty summary. Reports built on it may therefore show zeros for a damaged record.
Summary read_summary(const Json& j) {
  Summary s;
  if (!j.is_object()) return s;
  read_u64(j, "size", s.size);
  read_u64(j, "files", s.files);
  read_u64(j, "dirs", s.dirs);
  read_u64(j, "symlinks", s.symlinks);
  read_u64(j, "numFailed", s.failed);
  if (j.contains("maxTime") && j["maxTime"].is_string()) parse_time(j["maxTime"].get<std::string>(), s.max_time);
  return s;
}

// The engine's keys and order; zero sizes, times and owners are left out,
// and a folder's own size is always zero.
Json entry_json(const Entry& e) {
  Json j = Json::object();
  j["name"] = e.name;
  j["type"] = std::string(1, e.type);
  if (e.mode != 0) j["mode"] = mode_text(e.mode);
  // A folder's size is not lost by this: it is written as part of its summary, and load_directory
  // takes it from there.
  if (e.type != 'd' && e.size != 0) j["size"] = e.size;
  if (e.mtime != 0) j["mtime"] = format_time(e.mtime);
  if (e.uid != 0) j["uid"] = e.uid;
  if (e.gid != 0) j["gid"] = e.gid;
  j["obj"] = e.obj;
  if (e.type == 'd') j["summ"] = summary_json(e.summ);
  return j;
}

// Entries are written in the order given, so the caller must sort them for a stable id. Names must
// have gone through stored_name, since dump throws on invalid UTF-8.
std::string encode_directory(const std::vector<Entry>& entries, const Summary& summary) {
  Json j = Json::object();
  j["stream"] = "kopia:directory";
  Json list = Json::array();
  for (const auto& e : entries) list.push_back(entry_json(e));
  j["entries"] = std::move(list);
  j["summary"] = summary_json(summary);
  return j.dump();
}

// One bad entry rejects the whole folder. The vector may then already hold the entries before it,
// so callers must go by the return value and not by what is in the vector.
bool load_directory(const Store& store, const std::string& obj, std::vector<Entry>& entries,
                    std::string& problem) {
  entries.clear();
  // The "k" prefix tells folders from files without reading the object; an empty id, as from a
  // record without a root, fails here too.
  if (obj.empty() || obj[0] != 'k') {
    problem = "object " + obj + " is not a directory";
    return false;
  }
  std::string data;
  if (!store.read_object(obj, data, problem)) return false;
  Json j;
  try {
    j = Json::parse(data);
  } catch (const Json::exception&) {
    problem = "directory object " + obj + " is not readable";
    return false;
  }
  if (!j.is_object() || j.value("stream", "") != "kopia:directory" || !j.contains("entries") ||
      !j["entries"].is_array()) {
    problem = "directory object " + obj + " is not readable";
    return false;
  }
  for (const auto& je : j["entries"]) {
    Entry e;
    const auto text = [&](const char* key) { return je.contains(key) && je[key].is_string(); };
    // Accepts a missing key or one of the right type. This matters for fields like mode and size,
    // which entry_json leaves out when they are zero.
    const auto absent_or = [&](const char* key, bool (Json::*is)() const) {
      return !je.contains(key) || (je[key].*is)();
    };
    // The object test must stay first: the checks after it index je by name, which only works on
    // an object.
    if (!je.is_object() || !text("name") || !text("type") || !text("obj") || !absent_or("mode", &Json::is_string) ||
        !absent_or("mtime", &Json::is_string) || !absent_or("size", &Json::is_number_unsigned)) {
      problem = "directory object " + obj + " has an unreadable entry";
      return false;
    }
    e.name = je["name"].get<std::string>();
    const std::string type = je["type"].get<std::string>();
    e.obj = je["obj"].get<std::string>();
    e.mode = je.contains("mode") ? parse_mode(je["mode"].get<std::string>()) : 0;
    // The type must be exactly one of the letters d, f and s; the length is tested first so that
    // type[0] exists. A time that is present but cannot be parsed rejects the entry, while a
    // missing one is accepted.
    if (!safe_name(e.name) || type.size() != 1 || std::string("dfs").find(type[0]) == std::string::npos ||
        (je.contains("mtime") && !parse_time(je["mtime"].get<std::string>(), e.mtime))) {
      problem = "directory object " + obj + " has an invalid entry";
      return false;
    }
    e.type = type[0];
    read_u64(je, "size", e.size);
    std::uint64_t id = 0;
    if (read_u64(je, "uid", id)) e.uid = static_cast<std::uint32_t>(id);
    if (read_u64(je, "gid", id)) e.gid = static_cast<std::uint32_t>(id);
    if (e.type == 'd' && je.contains("summ") && je["summ"].is_object()) {
      e.summ = read_summary(je["summ"]);
      // What the engine's reader shows for a folder below the root.
      e.size = e.summ.size;
      // The folder's own stored mtime is replaced by the newest time found below it. A folder
      // entry without a summary keeps the mtime it was stored with.
      e.mtime = e.summ.max_time;
    }
    entries.push_back(std::move(e));
  }
  return true;
}

// Copies valid UTF-8 unchanged and puts U+FFFD in place of each byte that starts no valid
// sequence. Different raw names can therefore end up with the same stored name.
std::string stored_name(const std::string& raw) {
  std::string out;
  const auto* s = reinterpret_cast<const unsigned char*>(raw.data());
  const std::size_t n = raw.size();
  for (std::size_t i = 0; i < n;) {
    // The length of the valid sequence starting here, or 0.
    std::size_t len = 0;
    const unsigned char c = s[i];
    // Tests the k-th byte after the start. The bound is checked before the byte is read, so a
    // sequence cut off by the end of the text counts as invalid.
    auto cont = [&](std::size_t k, unsigned char lo = 0x80, unsigned char hi = 0xBF) {
      return i + k < n && s[i + k] >= lo && s[i + k] <= hi;
    };
    if (c < 0x80) {
      len = 1;
    } else if (c >= 0xC2 && c <= 0xDF) {
      len = cont(1) ? 2 : 0;
    } else if (c >= 0xE0 && c <= 0xEF) {
      // After E0 a second byte below A0 would be an overlong form, and after ED one above 9F would
      // be a surrogate; UTF-8 allows neither.
      const unsigned char lo = c == 0xE0 ? 0xA0 : 0x80, hi = c == 0xED ? 0x9F : 0xBF;
      len = cont(1, lo, hi) && cont(2) ? 3 : 0;
    } else if (c >= 0xF0 && c <= 0xF4) {
      // The same idea for four bytes: F0 needs at least 90 to avoid an overlong form, and F4 at
      // most 8F to stay within U+10FFFF.
      const unsigned char lo = c == 0xF0 ? 0x90 : 0x80, hi = c == 0xF4 ? 0x8F : 0xBF;
      len = cont(1, lo, hi) && cont(2) && cont(3) ? 4 : 0;
    }
    if (len == 0) {
      out += "\xEF\xBF\xBD";
      // Moves on by one byte only, so valid text right after a bad byte is kept. The cut-off pair
      // E2 82 thus gives two replacement characters.
      i += 1;
    } else {
      out.append(raw, i, len);
      i += len;
    }
  }
  return out;
}

// Takes "ID" or "ID/path/inside", where ID is a snapshot id or an object id, and returns the entry
// found there. Each failure ends the process, so a returned entry has been found in the store's
// records.
Entry resolve_object_path(const Store& store, const std::string& target) {
  std::string first = target.substr(0, target.find('/'));
  std::string rest = target.size() > first.size() ? target.substr(first.size() + 1) : "";

  // A snapshot id names its snapshot; an object id the snapshots whose root
  // it is, of which the newest speaks for the root when they differ.
  std::optional<Json> owner = store.snapshot(first);
  if (!owner) {
    for (const auto& snap : store.snapshots()) {  // oldest first
      // Runs on without a break, so a later match replaces an earlier one and the newest snapshot
      // is left as owner.
      if (snap.contains("rootEntry") && snap["rootEntry"].value("obj", "") == first) owner = snap;
    }
  }
  const std::string root_obj = owner ? (*owner)["rootEntry"].value("obj", "") : first;
  Entry current;
  current.obj = root_obj;
  // The type follows from the id's prefix alone; the root entry's own type field is not consulted.
  current.type = (!root_obj.empty() && root_obj[0] == 'k') ? 'd' : 'f';
  if (!store.has_object(root_obj)) {
    fail_message("unable to get filesystem entry: object not found: " + first);
  }
  if (owner) {
    const Json& re = (*owner)["rootEntry"];
    // The defaults let a root entry that leaves out zero fields, as entry_json does, read back as
    // zeros.
    current.mode = parse_mode(re.value("mode", "0"));
    parse_time(re.value("mtime", ""), current.mtime);
    current.uid = re.value("uid", 0u);
    current.gid = re.value("gid", 0u);
    if (re.contains("summ")) current.summ = read_summary(re["summ"]);
  } else {
    // Only the object is known: a folder gets the engine's stand-in
    // metadata, a file the length of its content.
    current.has_metadata = false;
    current.mode = current.type == 'd' ? 0555 : 0;
    std::string data, problem;
    if (current.type == 'f' && store.read_object(root_obj, data, problem)) current.size = data.size();
  }

  std::size_t start = 0;
  // For "a/b" the first pass takes "a" and sets start to 2, and the second takes "b" and stops as
  // end reaches the size. Empty parts and "." are skipped, so "a//b/" leads to the same entry. An
  // empty rest skips the loop and returns the root.
  while (start <= rest.size() && !rest.empty()) {
    std::size_t end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    std::string part = rest.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") {
      if (end == rest.size()) break;
      continue;
    }
    // Refused rather than resolved, since current holds no link back to its parent folder.
    if (part == "..") fail_message("invalid path: " + target);
    if (current.type != 'd') fail_message("" + part + " is not a directory");
    std::vector<Entry> entries;
    std::string problem;
    if (!load_directory(store, current.obj, entries, problem)) fail_message("" + problem);
    bool found = false;
    for (auto& e : entries) {
      if (e.name == part) {
        // A copy is needed, as entries is gone at the end of this pass while current serves as the
        // folder for the next one.
        current = e;
        found = true;
        break;
      }
    }
    if (!found) fail_message("unable to get filesystem entry: entry not found: \"" + part + "\"");
    if (end == rest.size()) break;
  }
  return current;
}

}  // namespace kopia_fake
