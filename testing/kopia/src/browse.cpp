// ls and diff: reading trees without writing anything.
#include <ctime>

#include "commands.hpp"
#include "output.hpp"
#include "store.hpp"
#include "tree.hpp"
#include "util.hpp"

namespace kopia_fake {
namespace {

std::string mode_string(const Entry& e) {
  std::string s(1, e.type == 'd' ? 'd' : e.type == 's' ? 'l' : '-');
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s.push_back((e.mode & (0400u >> i)) ? rwx[i] : '-');
  return s;
}

std::string local_time(std::int64_t ns) {
  std::time_t t = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[64], zone[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%Z", &tm);
  std::string z = zone;
  // The listing is read as whitespace-separated fields: the zone must be one.
  if (z.empty() || z.find_first_of(" \t") != std::string::npos) {
    std::strftime(zone, sizeof zone, "%z", &tm);
    z = zone;
  }
  return std::string(when) + " " + z;
}

std::vector<Entry> load_or_fail(const Store& store, const std::string& obj) {
  std::vector<Entry> entries;
  std::string problem;
  if (!load_directory(store, obj, entries, problem)) fail_message("" + problem);
  return entries;
}

struct Counters {
  std::uint64_t added = 0, removed = 0, modified = 0, metadata = 0;
  Json json() const {
    Json j = Json::object();
    j["added"] = added;
    j["removed"] = removed;
    j["modified"] = modified;
    j["sameContentButDifferentMetadata"] = metadata;
    return j;
  }
};

class Differ {
 public:
  Differ(const Store& store, bool quiet) : store_(store), quiet_(quiet) {}

  void compare_dirs(const std::string& a_obj, const std::string& b_obj, const std::string& path) {
    auto a = load_or_fail(store_, a_obj);
    auto b = load_or_fail(store_, b_obj);
    std::size_t i = 0, j = 0;
    while (i < a.size() || j < b.size()) {
      if (j == b.size() || (i < a.size() && a[i].name < b[j].name)) {
        removed(a[i++], path);
      } else if (i == a.size() || b[j].name < a[i].name) {
        added(b[j++], path);
      } else {
        both(a[i++], b[j++], path);
      }
    }
  }

  Counters files, dirs;

 private:
  Counters& of(const Entry& e) { return e.type == 'd' ? dirs : files; }
  static const char* word(const Entry& e) { return e.type == 'd' ? "directory" : "file"; }
  void say(const std::string& line) {
    if (!quiet_) print_out(line + "\n");
  }
  void added(const Entry& e, const std::string& path) {
    of(e).added++;
    say(std::string("added ") + word(e) + " " + path + "/" + e.name);
  }
  void removed(const Entry& e, const std::string& path) {
    of(e).removed++;
    say(std::string("removed ") + word(e) + " " + path + "/" + e.name);
  }
  void both(const Entry& a, const Entry& b, const std::string& path) {
    if (a.type != b.type) {
      removed(a, path);
      added(b, path);
      return;
    }
    std::string where = path + "/" + a.name;
    if (a.obj != b.obj) {
      of(a).modified++;
      say(std::string("changed ") + word(a) + " " + where);
      if (a.type == 'd') compare_dirs(a.obj, b.obj, where);
    } else if (a.mode != b.mode || a.mtime != b.mtime) {
      of(a).metadata++;
      say(std::string("metadata of ") + word(a) + " " + where + " changed");
    }
  }

  const Store& store_;
  bool quiet_;
};

}  // namespace

int cmd_ls(const Invocation& inv) {
  Store store = Store::open(inv);
  Entry target = resolve_object_path(store, inv.args[0]);
  std::vector<Entry> entries;
  if (target.type == 'd') {
    entries = load_or_fail(store, target.obj);
  } else {
    std::string path = inv.args[0];
    target.name = path.substr(path.rfind('/') + 1);
    entries.push_back(target);
  }
  bool long_form = inv.flag_bool("long"), show_oid = inv.flag_bool("show-object-id");
  std::string out;
  for (const auto& e : entries) {
    std::string line;
    if (long_form) {
      char size[32];
      std::snprintf(size, sizeof size, "%12llu", static_cast<unsigned long long>(e.size));
      line = mode_string(e) + " " + size + " " + local_time(e.mtime) + " ";
    }
    if (show_oid) line += e.obj + " ";
    line += e.name + (e.type == 'd' ? "/" : "");
    out += line + "\n";
  }
  print_out(out);
  return 0;
}

int cmd_diff(const Invocation& inv) {
  Store store = Store::open(inv);
  Entry a = resolve_object_path(store, inv.args[0]);
  Entry b = resolve_object_path(store, inv.args[1]);
  bool stats_only = inv.flag_bool("stats-only");
  Differ differ(store, stats_only);
  if (a.type == 'd' && b.type == 'd') {
    differ.compare_dirs(a.obj, b.obj, ".");
  } else if (a.type != 'd' && b.type != 'd') {
    if (a.obj != b.obj) differ.files.modified++;
  } else {
    fail_message("arguments do not both refer to directories or files");
  }
  if (stats_only) {
    Json j = Json::object();
    j["fileEntries"] = differ.files.json();
    j["directoryEntries"] = differ.dirs.json();
    print_out(j.dump(2) + "\n");
  }
  return 0;
}

}  // namespace kopia_fake
