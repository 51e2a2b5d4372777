#include "tree.hpp"

#include "output.hpp"
#include "util.hpp"

namespace kopia_fake {
namespace {

bool safe_name(const std::string& name) {
  return !name.empty() && name != "." && name != ".." &&
         name.find('/') == std::string::npos && name.find('\0') == std::string::npos;
}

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
  j["numFailed"] = s.failed;
  return j;
}

Json entry_json(const Entry& e) {
  Json j = Json::object();
  j["name"] = e.name;
  j["type"] = std::string(1, e.type);
  j["mode"] = mode_text(e.mode);
  j["mtime"] = format_time(e.mtime);
  if (e.type != 'd') j["size"] = e.size;
  j["obj"] = e.obj;
  if (e.type == 'd') j["summ"] = summary_json(e.summ);
  return j;
}

std::string encode_directory(const std::vector<Entry>& entries, const Summary& summary) {
  Json j = Json::object();
  j["stream"] = "kopia:directory";
  Json list = Json::array();
  for (const auto& e : entries) list.push_back(entry_json(e));
  j["entries"] = std::move(list);
  j["summary"] = summary_json(summary);
  return j.dump();
}

bool load_directory(const Store& store, const std::string& obj, std::vector<Entry>& entries,
                    std::string& problem) {
  entries.clear();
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
    std::string type, mtime;
    if (!je.is_object() || !je.contains("name") || !je["name"].is_string() ||
        !je.contains("type") || !je["type"].is_string() || !je.contains("obj") ||
        !je["obj"].is_string() || !je.contains("mode") || !je["mode"].is_string() ||
        !je.contains("mtime") || !je["mtime"].is_string()) {
      problem = "directory object " + obj + " has an unreadable entry";
      return false;
    }
    e.name = je["name"].get<std::string>();
    type = je["type"].get<std::string>();
    e.obj = je["obj"].get<std::string>();
    e.mode = parse_mode(je["mode"].get<std::string>());
    if (!safe_name(e.name) || type.size() != 1 || std::string("dfs").find(type[0]) == std::string::npos ||
        !parse_time(je["mtime"].get<std::string>(), e.mtime)) {
      problem = "directory object " + obj + " has an invalid entry";
      return false;
    }
    e.type = type[0];
    if (e.type == 'd') {
      const Json& s = je.contains("summ") ? je["summ"] : Json::object();
      read_u64(s, "size", e.summ.size);
      read_u64(s, "files", e.summ.files);
      read_u64(s, "dirs", e.summ.dirs);
      read_u64(s, "symlinks", e.summ.symlinks);
      read_u64(s, "numFailed", e.summ.failed);
      e.size = e.summ.size;
    } else if (!read_u64(je, "size", e.size)) {
      problem = "directory object " + obj + " has an entry without size";
      return false;
    }
    entries.push_back(std::move(e));
  }
  return true;
}

Entry resolve_object_path(const Store& store, const std::string& target) {
  std::string first = target.substr(0, target.find('/'));
  std::string rest = target.size() > first.size() ? target.substr(first.size() + 1) : "";

  Entry current;
  current.has_metadata = false;
  current.obj = first;
  std::string root_obj = first;
  if (auto snap = store.snapshot(first)) {
    root_obj = (*snap)["rootEntry"].value("obj", "");
  }
  // Take the root's metadata from the snapshot that holds it, if any.
  for (const auto& snap : store.snapshots()) {
    const Json& re = snap.contains("rootEntry") ? snap["rootEntry"] : Json::object();
    if (re.value("obj", "") == root_obj) {
      current.mode = parse_mode(re.value("mode", "0755"));
      current.has_metadata = parse_time(re.value("mtime", ""), current.mtime);
      if (re.contains("summ") && re["summ"].is_object()) {
        current.summ.size = re["summ"].value("size", std::uint64_t{0});
        current.summ.failed = re["summ"].value("numFailed", std::uint64_t{0});
        current.size = current.summ.size;
      }
      break;
    }
  }
  current.obj = root_obj;
  current.type = (!root_obj.empty() && root_obj[0] == 'k') ? 'd' : 'f';
  if (!store.has_object(root_obj)) {
    fail_message("unable to get filesystem entry: object not found: " + first);
  }
  if (current.type == 'f') {
    std::string data, problem;
    if (store.read_object(root_obj, data, problem)) current.size = data.size();
  }

  std::size_t start = 0;
  while (start <= rest.size() && !rest.empty()) {
    std::size_t end = rest.find('/', start);
    if (end == std::string::npos) end = rest.size();
    std::string part = rest.substr(start, end - start);
    start = end + 1;
    if (part.empty() || part == ".") {
      if (end == rest.size()) break;
      continue;
    }
    if (part == "..") fail_message("invalid path: " + target);
    if (current.type != 'd') fail_message("" + part + " is not a directory");
    std::vector<Entry> entries;
    std::string problem;
    if (!load_directory(store, current.obj, entries, problem)) fail_message("" + problem);
    bool found = false;
    for (auto& e : entries) {
      if (e.name == part) {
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
