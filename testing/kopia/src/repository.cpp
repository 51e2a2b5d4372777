// repository create filesystem, repository sync-to filesystem / s3.
#include <sys/stat.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>

#include "commands.hpp"
#include "output.hpp"
#include "password.hpp"
#include "store.hpp"
#include "util.hpp"

namespace kopia_fake {
namespace {

// The begin iterator equals the end one for an empty folder, and also when the folder can't be
// opened.
bool folder_has_entries(const fs::path& dir) {
  std::error_code ec;
  return fs::directory_iterator(dir, ec) != fs::directory_iterator();
}

// The engine's own files below `base` (format record, policies, snapshot
// records, objects), by relative path with "/" separators. Anything else in
// a destination belongs to someone else and is never touched.
bool engine_file(const std::string& rel) {
  // The lengths 10 and 8 must match the literals, slash included. A shorter path just compares
  // unequal, and a name like "objects-old/x" is not taken for an object.
  return rel == kFormatFile || rel == "policies.json" || rel.compare(0, 10, "snapshots/") == 0 ||
         rel.compare(0, 8, "objects/") == 0;
}

// Maps each engine file's path, with the prefix taken off, to its size, so that source and
// destination listings can be compared key by key. A base that is not a folder gives an empty map.
std::map<std::string, std::uint64_t> list_files(const fs::path& base, const std::string& prefix = "") {
  std::map<std::string, std::uint64_t> out;
  std::error_code ec;
  if (!fs::is_directory(base, ec)) return out;
  for (auto it = fs::recursive_directory_iterator(base, ec); !ec && it != fs::recursive_directory_iterator();
       it.increment(ec)) {
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    std::string rel = it->path().lexically_relative(base).generic_string();
    // Names with ".tmp-" in them stay out of both listings, so sync_to neither copies nor deletes
    // them.
    if (rel.find(".tmp-") != std::string::npos) continue;
    if (rel.compare(0, prefix.size(), prefix) != 0) continue;
    // The prefix is cut before engine_file is asked, since that test knows only paths relative to
    // the store. With prefix "a/", the file "a/objects/x" is listed as "objects/x".
    rel.erase(0, prefix.size());
    if (engine_file(rel)) out[rel] = it->file_size(ec);
  }
  return out;
}

// Where the copies go: `base` / (prefix + relative path of the store file).
struct Destination {
  std::string description;
  fs::path base;
  // Plain text placed straight before the relative path, with no separator added: "nightly/" gives
  // "nightly/objects/x", while "nightly" gives "nightlyobjects/x".
  std::string prefix;
};

// Accepts a relative path whose parts are all real names, so that joining it to a folder can't
// climb out through "..". "a/b" passes; "/a", "a//b" and "a/../b" don't.
bool safe_key(const std::string& key) {
  if (key.empty() || key[0] == '/') return false;
  std::size_t start = 0;
  // The bound includes key.size() so that a trailing slash shows up as an empty last part: for
  // "a/" the second round starts at 2, finds nothing and refuses the key.
  while (start <= key.size()) {
    std::size_t end = key.find('/', start);
    if (end == std::string::npos) end = key.size();
    std::string part = key.substr(start, end - start);
    if (part.empty() || part == "." || part == "..") return false;
    start = end + 1;
  }
  return true;
}

// Works in fixed stages: settle the format record, compare the two listings, report the plan,
// copy, then delete. Stopping at a dry run therefore still prints the full plan.
int sync_to(const Store& store, const Destination& dest, bool del, bool dry_run) {
  print_err("Synchronizing repositories:\n  Source:      Filesystem: " + store.root().string() +
            "\n  Destination: " + dest.description + "\n");
  auto source = list_files(store.root());
  auto existing = list_files(dest.base, dest.prefix);

  // As the engine does: a destination without a format record takes ours
  // (even in a dry run); one with another repository's is refused.
  const std::string ours = read_file(store.root() / kFormatFile);
  const fs::path their_format = dest.base / (dest.prefix + kFormatFile);
  // The records are compared byte for byte. Each repository gets a random uniqueID at creation, so
  // two made separately differ even with the same password.
  if (existing.count(kFormatFile)) {
    std::string theirs;
    if (!try_read_file(their_format, theirs) || theirs != ours) {
      fail_message("destination repository contains incompatible data");
    }
  } else {
    std::error_code ec;
    fs::create_directories(their_format.parent_path(), ec);
    if (ec) fail_message("unable to write " + their_format.string() + ": " + ec.message());
    write_file_atomic(their_format, ours);
    // Entering the record just written keeps the listing true: it counts among the destination's
    // files, and the comparison below finds it equal instead of copying it again.
    existing[kFormatFile] = ours.size();
  }

  std::vector<std::string> to_copy, to_delete;
  std::uint64_t copy_bytes = 0;
  for (const auto& [rel, size] : source) {
    auto it = existing.find(rel);
    bool needed = it == existing.end() || it->second != size;
    // Files under "objects/" count as unchanged when name and size agree. The others are also
    // compared by content, because an edit such as one digit for another leaves the size alone. A
    // file that can't be read on either side is queued for copying.
    if (!needed && rel.compare(0, 8, "objects/") != 0) {
      std::string a, b;
      needed = !try_read_file(store.root() / rel, a) ||
               !try_read_file(dest.base / (dest.prefix + rel), b) || a != b;
    }
    if (needed) {
      to_copy.push_back(rel);
      copy_bytes += size;
    }
  }
  // Candidates come from the filtered destination listing, so files that engine_file does not
  // recognise, or that lie outside the prefix, can't end up here.
  if (del) {
    for (const auto& [rel, size] : existing) {
      if (!source.count(rel)) to_delete.push_back(rel);
    }
  }
  print_err("  Found " + std::to_string(existing.size()) + " BLOBs in the destination repository\n  Found " +
            std::to_string(source.size()) + " BLOBs in the source repository, will copy " +
            std::to_string(to_copy.size()) + " (" + std::to_string(copy_bytes) + " B) and delete " +
            std::to_string(to_delete.size()) + "\n");
  if (dry_run) return 0;

  // All copies come before the first deletion, and a failed copy ends the command, so nothing is
  // removed while new files are still missing.
  for (const auto& rel : to_copy) {
    fs::path target = dest.base / (dest.prefix + rel);
    std::error_code ec;
    fs::create_directories(target.parent_path(), ec);
    if (ec) fail_message("unable to write " + target.string() + ": " + ec.message());
    write_file_atomic(target, read_file(store.root() / rel));
  }
  for (const auto& rel : to_delete) {
    std::error_code ec;
    fs::path gone = dest.base / (dest.prefix + rel);
    fs::remove(gone, ec);
    if (ec) fail_message("unable to delete " + rel + ": " + ec.message());
    // Folders emptied by the deletion go too (fs::remove leaves a non-empty one).
    for (fs::path p = gone.parent_path(); p != dest.base && p.string().size() > dest.base.string().size();
         p = p.parent_path()) {
      // Climbs from the deleted file towards the base and stops at the first folder that still
      // holds something. The loop condition keeps the base itself: after "objects/ab/x" is
      // deleted, "objects/ab" may go, then "objects", but no further.
      if (!fs::is_empty(p, ec) || ec || !fs::remove(p, ec)) break;
    }
  }
  print_err("Copied " + std::to_string(to_copy.size()) + " BLOBs (" + std::to_string(copy_bytes) +
            " B), deleted " + std::to_string(to_delete.size()) + ".\n");
  return 0;
}

}  // namespace

// Creates the store's folders, then its format record, then the connection file. The password is
// obtained first, before anything is made on disk.
int cmd_repository_create(const Invocation& inv) {
  const std::string password = new_repository_password();
  fs::path root = source_path(*inv.value("path"));
  std::error_code ec;
  // An existing folder is accepted only when it is empty. The format record is looked for before
  // other content so that a repository already there gets its own message.
  if (fs::exists(root, ec)) {
    if (!fs::is_directory(root, ec)) {
      fail_message("unable to get repository storage: cannot access storage path: not a directory");
    }
    if (fs::exists(root / kFormatFile, ec)) fail_message("repository already initialized");
    if (folder_has_entries(root)) {
      fail_message("error initializing repository: found existing data in storage location");
    }
  }
  fs::create_directories(root / "objects", ec);
  // Runs only if the first call succeeded, so ec still holds the first error for the message
  // below.
  if (!ec) fs::create_directories(root / "snapshots", ec);
  if (ec) fail_message("unable to get repository storage: " + ec.message());

  Json format = Json::object();
  format["tool"] = "fixture";
  format["buildVersion"] = "0.23.1";
  format["uniqueID"] = random_hex(32);
  // Reads the uniqueID back from the record, so that field must be set before this line.
  format["passwordCheck"] = password_check(format["uniqueID"].get<std::string>(), password);
  format["hash"] = "SHA256";
  format["encryption"] = "NONE";
  format["createdAt"] = format_time(now_ns());
  // This record is what later marks the folder as initialized, so it is written after both
  // subfolders exist.
  write_file_atomic(root / kFormatFile, format.dump(2) + "\n");

  Json config = Json::object();
  config["storage"] = Json{{"type", "filesystem"}, {"config", Json{{"path", root.string()}}}};
  if (auto cache = inv.value("cache-directory")) {
    fs::create_directories(*cache, ec);
    config["caching"] = Json{{"cacheDirectory", *cache}};
  }
  config["hostname"] = host_name();
  config["username"] = user_name();
  config["description"] = inv.value("description").value_or("Repository in Filesystem: " + root.string());
  config["enableActions"] = false;
  fs::path config_path = config_file_path(inv);
  fs::create_directories(config_path.parent_path(), ec);
  write_file_atomic(config_path, config.dump(2) + "\n", 0600);
  // As the engine does: the repository and its connection exist before the
  // password is kept, and stay when keeping it fails.
  if (inv.flag_bool("persist-credentials")) persist_password(inv, password);

  print_err("Initializing repository with:\n  Hash:                SHA256\n  Encryption:          NONE\n"
            "Connected to repository.\n");
  return 0;
}

int cmd_repository_sync_filesystem(const Invocation& inv) {
  Store store = Store::open(inv);
  fs::path dest = source_path(*inv.value("path"));
  std::error_code ec;
  // weakly_canonical resolves links and ".." in the part of a path that exists and accepts a
  // missing tail, so the overlap test compares real locations and not spellings.
  fs::path a = fs::weakly_canonical(store.root(), ec), b = fs::weakly_canonical(dest, ec);
  // The relative path starts with ".." when inner lies elsewhere. For outer /r, inner /r/sub gives
  // "sub" and /r itself gives ".", both counted as inside; /s gives "../s" and is not.
  auto inside = [](const fs::path& outer, const fs::path& inner) {
    auto r = inner.lexically_relative(outer);
    return !r.empty() && *r.begin() != "..";
  };
  // Both directions matter: a destination in the source would add to the tree being copied, and a
  // source in the destination would mix the two.
  if (inside(a, b) || inside(b, a)) {
    fail_message("destination must not overlap the source repository");
  }
  // The engine's folder storage needs the folder to be there (a relative
  // path is taken from the working folder): an unmounted drive's empty
  // mount point is never filled.
  struct stat st {};
  if (::stat(dest.c_str(), &st) != 0) {
    std::string reason = std::strerror(errno);
    // Lowers only the first letter to fit the reason into the message: "No such file or directory"
    // becomes "no such file or directory". The cast to unsigned char is needed because tolower is
    // undefined for negative values.
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(reason[0])));
    fail_message("can't connect to storage: cannot access storage path: stat " + dest.string() + ": " + reason);
  }
  if (!S_ISDIR(st.st_mode)) {
    fail_message("can't connect to storage: cannot access storage path: " + dest.string() + " is not a directory");
  }
  return sync_to(store, {"Filesystem: " + dest.string(), dest, ""}, inv.flag_bool("delete"),
                 inv.flag_bool("dry-run"));
}

// Stands in for S3 with plain folders: the bucket is the folder root/endpoint/bucket, and the key
// prefix is passed on for sync_to to put before each file's path.
int cmd_repository_sync_s3(const Invocation& inv) {
  Store store = Store::open(inv);
  const char* root = std::getenv("VYR_FAKE_KOPIA_S3_ROOT");
  if (root == nullptr || *root == '\0') {
    fail_message("unable to connect to storage: no S3 storage reachable (VYR_FAKE_KOPIA_S3_ROOT is not set)");
  }
  // Absent, the engine's default; given empty, taken as it is (and refused).
  const std::string endpoint = inv.value("endpoint").value_or("s3.amazonaws.com");
  if (endpoint.empty()) fail_message("unable to connect to storage: Endpoint:  does not follow ip address or domain name standards.");
  std::string bucket = *inv.value("bucket");
  std::string prefix = inv.value("prefix").value_or("");
  // Endpoint and bucket each become one folder name below the root, so a slash is refused on top
  // of what safe_key rejects.
  if (!safe_key(endpoint) || endpoint.find('/') != std::string::npos) {
    fail_message("unable to connect to storage: invalid endpoint: " + endpoint);
  }
  if (!safe_key(bucket) || bucket.find('/') != std::string::npos) {
    fail_message("unable to connect to storage: invalid bucket name: " + bucket);
  }
  // The added "x" stands for the file name that will follow, which lets a prefix be empty or end
  // in a slash: "" becomes "x" and "a/" becomes "a/x", while "a//" still fails.
  if (!safe_key(prefix + "x")) fail_message("unable to connect to storage: invalid prefix: " + prefix);

  // The key pair (and a token) came through the flags or their variables;
  // the parser has already refused a missing one. Storage on a folder has
  // no use for them beyond that.
  fs::path bucket_dir = fs::path(root) / endpoint / bucket;
  std::error_code ec;
  // The bucket folder must already exist, as this command does not create it.
  if (!fs::is_directory(bucket_dir, ec)) {
    fail_message("unable to connect to storage: bucket \"" + bucket + "\" does not exist");
  }
  return sync_to(store, {"S3: " + endpoint + " " + bucket + "/" + prefix, bucket_dir, prefix},
                 inv.flag_bool("delete"), inv.flag_bool("dry-run"));
}

}  // namespace kopia_fake
