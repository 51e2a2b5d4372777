// snapshot create: walks a folder into the store.
#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "commands.hpp"
#include "ignore.hpp"
#include "output.hpp"
#include "retention.hpp"
#include "source.hpp"
#include "store.hpp"
#include "tree.hpp"
#include "util.hpp"

namespace kopia_fake {
namespace {

// A CACHEDIR.TAG file counts only if it begins with exactly these 43 bytes; whatever follows them
// in the tag does not matter.
constexpr std::string_view kCacheDirSignature = "Signature: 8a477f597d28d172789f06886806bc55";

// Counters for one whole walk. files counts only the files read and stored in this run and cached
// those taken over from the earlier snapshot, while total_size covers both. The Summary in each
// Entry is separate: it describes the tree below one folder, cached files included.
struct WalkStats {
  std::uint64_t total_size = 0, files = 0, cached = 0, dirs = 0;
  std::uint64_t excluded_files = 0, excluded_dirs = 0, excluded_size = 0, errors = 0;
};

// Walks depth first, because a folder's object holds the ids of its children and so can be written
// only after them. The store and the policy are held by reference and must outlive the walker; the
// map of earlier files is its own.
class Walker {
 public:
  Walker(Store& store, const Policy& policy, std::map<std::string, Entry> previous)
      : store_(store), policy_(policy), previous_(std::move(previous)) {}

  // Stores everything below one folder and returns its entry with the name still unset. The caller
  // fills that in: the loop below for a subfolder, cmd_snapshot_create for the root. rel is empty
  // for the root, so ignore rules and the cache see paths relative to it.
  Entry walk_dir(const std::string& abs, const std::string& rel, const struct stat& st) {
    Entry self;
    self.type = 'd';
    // The mask keeps the permission, setuid, setgid and sticky bits and drops the file type, which
    // the entry's type letter carries.
    self.mode = st.st_mode & 07777;
    self.mtime = mtime_ns(st);
    stats.dirs++;
    // A folder counts itself, and parents add up their children's counts: a folder with two empty
    // subfolders ends with dirs = 3.
    self.summ.dirs = 1;

    std::vector<std::string> names;
    if (DIR* d = ::opendir(abs.c_str())) {
      while (struct dirent* de = ::readdir(d)) {
        std::string n = de->d_name;
        if (n != "." && n != "..") names.push_back(n);
      }
      ::closedir(d);
    } else {
      // A folder that cannot be opened is still stored, with no entries and one failure in its
      // summary, so the rest of the tree goes on.
      error(abs, std::strerror(errno));
      self.summ.failed++;
    }
    // readdir gives names in no set order. Sorting makes an unchanged folder encode to the same
    // bytes, and so to the same object id, on each run.
    std::sort(names.begin(), names.end());

    std::vector<Entry> entries;
    for (const auto& name : names) {
      std::string child_abs = abs == "/" ? "/" + name : abs + "/" + name;
      std::string child_rel = rel.empty() ? name : rel + "/" + name;
      struct stat cst;
      // lstat does not follow links, so a link is stored as a link and the walk cannot loop
      // through one that points back up the tree.
      if (::lstat(child_abs.c_str(), &cst) != 0) {
        error(child_abs, std::strerror(errno));
        self.summ.failed++;
        continue;
      }
      bool is_dir = S_ISDIR(cst.st_mode);
      // Tested before descending, so nothing below an excluded folder is visited: it adds one to
      // excluded_dirs, and its contents appear in no counter. The tag file is looked for only in
      // folders the ignore rules let through, and by default unless the policy sets the option to
      // false.
      if (is_ignored(policy_.ignore, child_rel, is_dir) ||
          (is_dir && policy_.ignore_cache_dirs.value_or(true) && is_cache_dir(child_abs))) {
        if (is_dir) {
          stats.excluded_dirs++;
        } else {
          stats.excluded_files++;
          stats.excluded_size += static_cast<std::uint64_t>(cst.st_size);
        }
        continue;
      }
      Entry e;
      if (is_dir) {
        e = walk_dir(child_abs, child_rel, cst);
      } else if (S_ISREG(cst.st_mode)) {
        if (!file_entry(child_abs, child_rel, cst, e)) {
          self.summ.failed++;
          continue;
        }
      } else if (S_ISLNK(cst.st_mode)) {
        // Some file systems report a size of 0 for links, hence the 256 spare bytes. readlink adds
        // no terminator and returns the length, to which the buffer is cut below.
        std::string target(static_cast<std::size_t>(cst.st_size) + 256, '\0');
        ssize_t n = ::readlink(child_abs.c_str(), target.data(), target.size());
        if (n < 0) {
          error(child_abs, std::strerror(errno));
          self.summ.failed++;
          continue;
        }
        target.resize(static_cast<std::size_t>(n));
        e.type = 's';
        e.size = target.size();
        e.obj = store_.put_object(target, false);
        e.summ.symlinks = 1;
      } else {
        continue;  // sockets, devices and pipes are not backed up
      }
      // The name is made valid UTF-8 first, because the JSON library throws when it has to write
      // text that is not.
      e.name = stored_name(name);
      e.mode = cst.st_mode & 07777;
      e.mtime = mtime_ns(cst);
      e.uid = cst.st_uid;
      e.gid = cst.st_gid;
      // The totals as the engine's directory builder adds each entry up.
      self.summ.max_time = std::max(self.summ.max_time, e.mtime);
      if (e.type == 'd') {
        self.summ.size += e.summ.size;
        self.summ.files += e.summ.files;
        self.summ.dirs += e.summ.dirs;
        self.summ.symlinks += e.summ.symlinks;
        self.summ.failed += e.summ.failed;
        self.summ.max_time = std::max(self.summ.max_time, e.summ.max_time);
      } else if (e.type == 'f') {
        self.summ.size += e.size;
        self.summ.files += 1;
      } else {
        // Only the link is counted; the length of its target stays out of the summary's size.
        self.summ.symlinks += 1;
      }
      entries.push_back(std::move(e));
    }
    // With no entries there is no child time to take, so the folder's own mtime stands in. This
    // also covers a folder whose children were all excluded or failed.
    if (entries.empty()) self.summ.max_time = self.mtime;
    self.uid = st.st_uid;
    self.gid = st.st_gid;
    self.obj = store_.put_object(encode_directory(entries, self.summ), true);
    return self;
  }

  WalkStats stats;

 private:
  // Fills in type, size and object id, and leaves name, mode, times and owner to walk_dir. Returns
  // false when the file cannot be read; the error is then already printed, and the caller counts
  // the failure and drops the entry.
  bool file_entry(const std::string& abs, const std::string& rel, const struct stat& st,
                  Entry& e) {
    e.type = 'f';
    e.size = static_cast<std::uint64_t>(st.st_size);
    auto prev = previous_.find(rel);
    // Equal size and mtime are taken to mean unchanged content, without reading the file. The
    // object must also still be in the store, or the new snapshot would point at nothing.
    if (prev != previous_.end() && prev->second.size == e.size &&
        prev->second.mtime == mtime_ns(st) && store_.has_object(prev->second.obj)) {
      e.obj = prev->second.obj;
      stats.cached++;
    } else {
      std::string data;
      if (!try_read_file(abs, data)) {
        error(abs, std::strerror(errno));
        return false;
      }
      // The size comes from the bytes actually read, since the file may have grown or shrunk after
      // lstat.
      e.size = data.size();
      e.obj = store_.put_object(data, false);
      stats.files++;
    }
    stats.total_size += e.size;
    return true;
  }

  static bool is_cache_dir(const std::string& abs) {
    std::string tag;
    // A missing or unreadable tag file makes this false, and so does one shorter than the
    // signature, because compare then finds the texts unequal.
    return try_read_file(abs + "/CACHEDIR.TAG", tag) && tag.compare(0, kCacheDirSignature.size(), kCacheDirSignature) == 0;
  }

  // Reports the problem and lets the walk go on. Any count above zero makes cmd_snapshot_create
  // fail at its end, after the snapshot has been saved.
  void error(const std::string& path, const std::string& why) {
    stats.errors++;
    print_err("error reading " + path + ": " + why + "\n");
  }

  Store& store_;
  const Policy& policy_;
  std::map<std::string, Entry> previous_;
};

// Files of an earlier snapshot by relative path, to count unchanged ones as
// cached. A damaged earlier tree just means no cache.
void collect_files(const Store& store, const std::string& obj, const std::string& rel,
                   std::map<std::string, Entry>& out) {
  std::vector<Entry> entries;
  std::string problem;
  if (!load_directory(store, obj, entries, problem)) return;
  for (auto& e : entries) {
    std::string child = rel.empty() ? e.name : rel + "/" + e.name;
    if (e.type == 'd') {
      collect_files(store, e.obj, child, out);
    } else if (e.type == 'f') {
      // Only regular files are kept: links are read again each time, and folder objects are always
      // built anew from their children.
      out[child] = e;
    }
  }
}

// With 10 files of which 7 are unchanged, fileCount and nonCachedFiles are both 3 and cachedFiles
// is 7. A reader who wants all files must add fileCount and cachedFiles, as snapshot list does.
Json stats_json(const WalkStats& s) {
  Json j = Json::object();
  j["totalSize"] = s.total_size;
  j["excludedTotalSize"] = s.excluded_size;
  j["fileCount"] = s.files;
  j["cachedFiles"] = s.cached;
  j["nonCachedFiles"] = s.files;
  j["dirCount"] = s.dirs;
  j["excludedFileCount"] = s.excluded_files;
  j["excludedDirCount"] = s.excluded_dirs;
  j["ignoredErrorCount"] = 0;
  j["errorCount"] = s.errors;
  return j;
}

}  // namespace

bool same_source(const Json& snapshot, const std::string& host, const std::string& user,
                 const std::string& path) {
  if (!snapshot.contains("source") || !snapshot["source"].is_object()) return false;
  const Json& s = snapshot["source"];
  return s.value("host", "") == host && s.value("userName", "") == user &&
         s.value("path", "") == path;
}

// Makes one snapshot per argument, in turn. A path that is missing or not a folder ends the
// process at once, and snapshots already saved for earlier arguments stay. Read errors inside a
// tree are collected instead and reported after the last argument.
int cmd_snapshot_create(const Invocation& inv) {
  Store store = Store::open(inv);
  // A path is a path here: the source is this connection's host and user.
  const std::string host = store.host(), user = store.user();
  std::uint64_t failed = 0;
  std::string failed_path;

  for (const auto& arg : inv.args) {
    std::string path = source_path(arg);
    struct stat st;
    if (::lstat(path.c_str(), &st) != 0) {
      fail_message("unable to get local filesystem entry: lstat " + path + ": " +
                   std::strerror(errno));
    }
    if (!S_ISDIR(st.st_mode)) fail_message("" + path + " is not a directory");

    auto policies = store.policies();
    // The lookup needs the exact "user@host:path" text. Without such a key the source gets an
    // empty policy; nothing is taken over from a parent folder or from "(global)".
    const std::string key = SourceInfo{host, user, path}.text();
    Policy policy = policies.count(key) ? policies[key] : Policy{};

    std::vector<Json> earlier;
    for (auto& snap : store.snapshots()) {
      if (same_source(snap, host, user, path)) earlier.push_back(snap);
    }
    std::map<std::string, Entry> previous;
    // snapshots() returns the oldest first, so back() is the newest earlier snapshot of this
    // source and the one that serves as cache.
    if (!earlier.empty()) collect_files(store, earlier.back()["rootEntry"].value("obj", ""), "", previous);

    print_err("Snapshotting " + user + "@" + host + ":" + path + " ...\n");
    std::int64_t start = now_ns();
    Walker walker(store, policy, std::move(previous));
    Entry root = walker.walk_dir(path, "", st);
    root.name = stored_name(fs::path(path).filename().string());
    // The end is kept at least one nanosecond after the start, even if the clock stood still or
    // was set back during the walk.
    std::int64_t end = std::max(now_ns(), start + 1);

    Json manifest = Json::object();
    manifest["id"] = random_hex(16);
    manifest["source"] = Json{{"host", host}, {"userName", user}, {"path", stored_name(path)}};
    manifest["description"] = inv.value("description").value_or("");
    manifest["startTime"] = format_time(start);
    manifest["endTime"] = format_time(end);
    manifest["stats"] = stats_json(walker.stats);
    manifest["rootEntry"] = entry_json(root);
    // Saved before retention runs, so older snapshots are deleted only once the new one is
    // written.
    store.save_snapshot(manifest);

    // Apply the source's retention now that the new snapshot exists.
    earlier.push_back(manifest);
    auto reasons = retention_reasons(earlier, policy.retention);
    for (std::size_t i = 0; i < earlier.size(); ++i) {
      // reasons runs parallel to earlier. A snapshot with no reason to stay is deleted, and the
      // new one, last in the list, is judged like the others.
      if (reasons[i].empty()) store.delete_snapshot(earlier[i]["id"].get<std::string>());
    }
    // Set after saving, so the reason appears in the JSON output but not in the stored record;
    // snapshot list works it out afresh.
    manifest["retentionReason"] = reasons.back();

    print_err("Created snapshot with root " + root.obj + " and ID " +
              manifest["id"].get<std::string>() + "\n");
    if (inv.flag_bool("json")) print_out(manifest.dump() + "\n");
    if (walker.stats.errors > 0) {
      failed += walker.stats.errors;
      failed_path = path;
    }
  }
  if (failed > 0) {
    // The count covers all arguments, while the path named is the last one that had errors.
    fail_message("Found " + std::to_string(failed) + " fatal error(s) while snapshotting " +
                 failed_path + ".");
  }
  return 0;
}

}  // namespace kopia_fake
