// ls and diff: reading trees without writing anything.
#include <ctime>

#include "commands.hpp"
#include "output.hpp"
#include "store.hpp"
#include "tree.hpp"
#include "util.hpp"

namespace kopia_fake {
namespace {

// Go's file-mode text, as the engine prints an entry's mode: the type letter
// ("d", "L" for a link) and the setuid, setgid and sticky letters before the
// nine permission letters, or "-" when there are none.
std::string mode_string(const Entry& e) {
  std::string s;
  if (e.type == 'd') s += 'd';
  if (e.type == 's') s += 'L';
  if (e.mode & 04000) s += 'u';
  if (e.mode & 02000) s += 'g';
  if (e.mode & 01000) s += 't';
  if (s.empty()) s += '-';
  const char* rwx = "rwxrwxrwx";
  const unsigned perm = e.type == 's' ? 0777u : e.mode;
  for (int i = 0; i < 9; ++i) s.push_back((perm & (0400u >> i)) ? rwx[i] : '-');
  return s;
}

// Go's "2006-01-02 15:04:05 MST" in local time: the zone's abbreviation, or
// its offset ("-03") where the zone has no letters.
std::string local_time(std::int64_t ns) {
  std::time_t t = static_cast<std::time_t>(ns / 1000000000);
  std::tm tm{};
  localtime_r(&t, &tm);
  char when[64], zone[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S", &tm);
  std::strftime(zone, sizeof zone, "%Z", &tm);
  std::string z = zone;
  if (z.empty() || z.find_first_of(" \t") != std::string::npos) {
    std::strftime(zone, sizeof zone, "%z", &tm);
    z = zone;
  }
  return std::string(when) + " " + z;
}

std::string padded(std::string text, std::size_t width) {
  if (text.size() < width) text.append(width - text.size(), ' ');
  return text;
}

std::vector<Entry> load_or_fail(const Store& store, const std::string& obj) {
  std::vector<Entry> entries;
  std::string problem;
  if (!load_directory(store, obj, entries, problem)) fail_message("" + problem);
  return entries;
}

// The engine's counters per entry kind, in its order.
struct Counters {
  std::uint64_t added = 0, removed = 0, modified = 0, metadata = 0;
  std::uint64_t mode = 0, mtime = 0, user = 0, group = 0;
  Json json() const {
    Json j = Json::object();
    j["added"] = added;
    j["removed"] = removed;
    j["modified"] = modified;
    j["sameContentButDifferentMetadata"] = metadata;
    j["sameContentButDifferentMode"] = mode;
    j["sameContentButDifferentModificationTime"] = mtime;
    j["sameContentButDifferentUserOwner"] = user;
    j["sameContentButDifferentGroupOwner"] = group;
    return j;
  }
};

// Walks two trees as the engine's comparer does: entries of the newer
// folder first (in its order), then those only in the older one.
// - The same object: only metadata can differ (mode, time, owners), counted
//   under the kind of the older entry.
// - Otherwise both entries' metadata (mode with its type, size, time,
//   owners) is compared first: any difference counts the pair as modified,
//   as folders when both are folders, else as files. Folders are then
//   walked; two files count as modified once more, whatever their metadata.
// Folders below the root show their summary's size and newest time, so an
// edited file usually counts its folders as modified too.
class Differ {
 public:
  Differ(const Store& store, bool quiet) : store_(store), quiet_(quiet) {}

  void compare(const Entry* a, const Entry* b, const std::string& path) {
    if (a != nullptr && b != nullptr && a->obj == b->obj) {
      Counters& c = of(*a);
      const bool mode = full_mode(*a) != full_mode(*b), mtime = a->mtime != b->mtime;
      const bool user = a->uid != b->uid, group = a->gid != b->gid;
      c.mode += mode;
      c.mtime += mtime;
      c.user += user;
      c.group += group;
      if (mode || mtime || user || group) c.metadata++;
      return;
    }
    if (a == nullptr) {
      of(*b).added++;
      say(b->type == 'd' ? "added directory " + path : "added file " + path + " (" + std::to_string(b->size) + " bytes)");
      if (b->type == 'd') compare_dirs(nullptr, b, path);
      return;
    }
    if (b == nullptr) {
      of(*a).removed++;
      say(a->type == 'd' ? "removed directory " + path
                         : "removed file " + path + " (" + std::to_string(a->size) + " bytes)");
      if (a->type == 'd') compare_dirs(a, nullptr, path);
      return;
    }
    if (full_mode(*a) != full_mode(*b) || a->size != b->size || a->mtime != b->mtime || a->uid != b->uid ||
        a->gid != b->gid) {
      (a->type == 'd' && b->type == 'd' ? dirs : files).modified++;
    }
    if (a->type == 'd') {
      if (b->type != 'd') {
        say("changed " + path + " from directory to non-directory");
        return;
      }
      compare_dirs(a, b, path);
      return;
    }
    if (b->type == 'd') {
      say("changed " + path + " from non-directory to a directory");
      return;
    }
    if (a->type == 'f' && b->type == 'f') {
      files.modified++;
      say("changed " + path + " (size " + std::to_string(a->size) + " -> " + std::to_string(b->size) + ")");
    }
  }

  Counters files, dirs;

 private:
  void compare_dirs(const Entry* a, const Entry* b, const std::string& path) {
    std::vector<Entry> older = a != nullptr ? load_or_fail(store_, a->obj) : std::vector<Entry>{};
    std::vector<Entry> newer = b != nullptr ? load_or_fail(store_, b->obj) : std::vector<Entry>{};
    std::vector<bool> seen(older.size(), false);
    for (const auto& n : newer) {
      const Entry* match = nullptr;
      for (std::size_t i = 0; i < older.size(); ++i) {
        if (older[i].name == n.name) {
          match = &older[i];
          seen[i] = true;
          break;
        }
      }
      compare(match, &n, path + "/" + n.name);
    }
    for (std::size_t i = 0; i < older.size(); ++i) {
      if (!seen[i]) compare(&older[i], nullptr, path + "/" + older[i].name);
    }
  }

  // The mode with its type, as the engine compares modes.
  static std::pair<char, unsigned> full_mode(const Entry& e) { return {e.type, e.mode}; }
  Counters& of(const Entry& e) { return e.type == 'd' ? dirs : files; }
  void say(const std::string& line) {
    if (!quiet_) print_out(line + "\n");
  }

  const Store& store_;
  bool quiet_;
};

}  // namespace

int cmd_ls(const Invocation& inv) {
  Store store = Store::open(inv);
  Entry target = resolve_object_path(store, inv.args[0]);
  if (target.type != 'd') {
    fail_message("unable to get filesystem directory entry: " + inv.args[0] + " is not a directory object");
  }
  const bool long_form = inv.flag_bool("long"), show_oid = inv.flag_bool("show-object-id");
  std::string out;
  for (const auto& e : load_or_fail(store, target.obj)) {
    const std::string name = e.name + (e.type == 'd' ? "/" : "");
    const std::string errors =
        e.type == 'd' && e.summ.failed > 0 ? " (" + std::to_string(e.summ.failed) + " errors)" : "";
    char size[32];
    std::snprintf(size, sizeof size, "%12llu", static_cast<unsigned long long>(e.size));
    if (long_form) {
      // The object id is always shown in the long form.
      out += mode_string(e) + " " + size + " " + local_time(e.mtime) + " " + padded(e.obj, 34) + " " + name + errors;
    } else if (show_oid) {
      out += padded(e.obj, 34) + " " + name + errors;
    } else {
      out += name + errors;
    }
    out += "\n";
  }
  print_out(out);
  return 0;
}

int cmd_diff(const Invocation& inv) {
  Store store = Store::open(inv);
  Entry a = resolve_object_path(store, inv.args[0]);
  Entry b = resolve_object_path(store, inv.args[1]);
  if ((a.type == 'd') != (b.type == 'd')) {
    fail_message("arguments to diff must both be directories or both non-directories");
  }
  if (a.type != 'd') fail_message("comparing files not implemented yet");
  const bool stats_only = inv.flag_bool("stats-only");
  Differ differ(store, stats_only);
  differ.compare(&a, &b, ".");
  if (stats_only) {
    Json j = Json::object();
    j["fileEntries"] = differ.files.json();
    j["directoryEntries"] = differ.dirs.json();
    print_out(j.dump());  // compact, without a final line feed
  }
  return 0;
}

// The object's bytes as stored: for a folder its directory object (JSON).
// The target is an object id, not a snapshot id, optionally followed by a
// path inside it.
int cmd_show(const Invocation& inv) {
  Store store = Store::open(inv);
  const std::string& target = inv.args[0];
  const std::string first = target.substr(0, target.find('/'));
  if (!store.has_object(first)) {
    fail_message("unable to parse ID: " + target + ": can't parse object ID " + target);
  }
  const Entry e = resolve_object_path(store, target);
  std::string data, problem;
  if (!store.read_object(e.obj, data, problem)) fail_message("error opening object " + e.obj + ": " + problem);
  print_out(data);
  return 0;
}

}  // namespace kopia_fake
