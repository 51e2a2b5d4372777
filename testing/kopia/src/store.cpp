/*
 * Keeps a repository as plain files in one folder. Store::open goes from the configuration file to
 * the repository folder, then checks the password against the format record before handing out a
 * Store. Objects are named by the hash of their bytes and written once, while snapshot records and
 * policies are JSON files read again from disk on each call. Nothing is cached in memory, so a
 * caller that needs a list several times should keep its own copy.
 */
#include "store.hpp"

#include <unistd.h>

#include <algorithm>
#include <cstdlib>

#include "output.hpp"
#include "password.hpp"
#include "util.hpp"
#include "vyr/platform/folders.hpp"

namespace kopia_fake {
namespace {

// Has no return after the failure because fail_message ends the process. Used for the
// configuration, the format record, snapshots and policies; directory objects are parsed in
// load_directory instead, which reports bad JSON to its caller.
Json parse_or_fail(const std::string& text, const fs::path& where) {
  try {
    return Json::parse(text);
  } catch (const Json::exception&) {
    fail_message("unable to parse " + where.string() + ": invalid JSON");
  }
}

// Accepts 64 lower-case hex digits with an optional "k" in front. Ids are read from stored JSON
// and command-line text, so has_object and read_object test them here before they become part of a
// file path.
bool valid_object_id(const std::string& id) {
  std::string_view hex = id;
  if (!hex.empty() && hex[0] == 'k') hex.remove_prefix(1);
  return hex.size() == 64 && std::all_of(hex.begin(), hex.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// The order must match the slots in retention_slot: policies() and save_policies() use one index
// for both, and a mismatch would store a limit under the wrong name.
const char* kRetentionKeys[] = {"keepLatest", "keepHourly", "keepDaily",
                                "keepWeekly", "keepMonthly", "keepAnnual"};

// The pointer leads into r, so it is valid only as long as r is, and i must be between 0 and 5.
std::optional<std::uint32_t>* retention_slot(Retention& r, int i) {
  std::optional<std::uint32_t>* slots[] = {&r.keep_latest,  &r.keep_hourly,  &r.keep_daily,
                                           &r.keep_weekly,  &r.keep_monthly, &r.keep_annual};
  return slots[i];
}

}  // namespace

fs::path config_file_path(const Invocation& inv) {
  if (!inv.config_file.empty()) return inv.config_file;
  // The engine's default: its folder in the user's configuration folder.
  auto config = vyr::platform::user_config_directory();
  // Without a user configuration folder this becomes /kopia/repository.config.
  return config.value_or("/") / "kopia" / "repository.config";
}

Store Store::open(const Invocation& inv) {
  fs::path config = config_file_path(inv);
  std::string text;
  if (!try_read_file(config, text)) {
    fail_message("open repository: repository is not connected");
  }
  Json cfg = parse_or_fail(text, config);
  const Json* path = nullptr;
  // Each level is checked before it is indexed, because the JSON library throws when a value that
  // is not an object is indexed by name. The pointer set below leads into cfg, which must stay
  // alive until the path has been copied out.
  if (cfg.is_object() && cfg.contains("storage") && cfg["storage"].is_object() &&
      cfg["storage"].contains("config") && cfg["storage"]["config"].is_object() &&
      cfg["storage"]["config"].contains("path") && cfg["storage"]["config"]["path"].is_string()) {
    path = &cfg["storage"]["config"]["path"];
  }
  if (path == nullptr) fail_message("open repository: invalid repository config file");
  const std::string password = repository_password(inv);
  Store store{fs::path(path->get<std::string>())};
  // The store starts out with this machine's host and user names. The configuration replaces one
  // only when it holds a non-empty string, so an empty "hostname" leaves the default in place.
  for (auto [key, slot] : {std::pair{"hostname", &store.host_}, std::pair{"username", &store.user_}}) {
    if (cfg.contains(key) && cfg[key].is_string() && !cfg[key].get<std::string>().empty()) *slot = cfg[key];
  }
  std::string format_text;
  if (!try_read_file(store.root_ / kFormatFile, format_text)) {
    fail_message("open repository: unable to open repository: repository not initialized "
                 "in the provided storage");
  }
  Json format = parse_or_fail(format_text, store.root_ / kFormatFile);
  // The stored value is compared with what password_check derives from the record's uniqueID and
  // the given password, not with the password itself.
  if (format.is_object() && format.contains("passwordCheck") &&
      format["passwordCheck"] != password_check(format.value("uniqueID", ""), password)) {
    fail_message("open repository: unable to open repository: invalid repository password");
  }
  return store;
}

// Drops the "k" and uses the first two digits as a subfolder: "kab12..." lies at
// objects/ab/ab12.... A folder object and a file with the same bytes therefore share one file on
// disk. The id is not checked here.
fs::path Store::object_path(const std::string& object_id) const {
  std::string hex = object_id;
  if (!hex.empty() && hex[0] == 'k') hex.erase(0, 1);
  return root_ / "objects" / hex.substr(0, 2) / hex;
}

std::string Store::put_object(const std::string& data, bool directory) {
  std::string hex = sha256_hex(data);
  std::string id = directory ? "k" + hex : hex;
  fs::path p = object_path(id);
  // The name is the hash of the content, so an existing file is taken to hold these bytes already
  // and is not written again. This is what lets equal files in many snapshots take up space once.
  if (!fs::exists(p)) {
    std::error_code ec;
    fs::create_directories(p.parent_path(), ec);
    if (ec) fail_message("unable to write object: " + ec.message());
    write_file_atomic(p, data, 0644);
  }
  return id;
}

bool Store::has_object(const std::string& object_id) const {
  return valid_object_id(object_id) && fs::exists(object_path(object_id));
}

bool Store::read_object(const std::string& object_id, std::string& data,
                        std::string& problem) const {
  if (!valid_object_id(object_id)) {
    problem = "invalid object ID " + object_id;
    return false;
  }
  if (!try_read_file(object_path(object_id), data)) {
    problem = "object " + object_id + " not found";
    return false;
  }
  std::string hex = object_id[0] == 'k' ? object_id.substr(1) : object_id;
  // A file that is present but changed on disk fails here. has_object does not look at the content
  // and still answers true for it.
  if (sha256_hex(data) != hex) {
    problem = "object " + object_id + " is corrupt: hash mismatch";
    return false;
  }
  return true;
}

std::vector<Json> Store::snapshots() const {
  std::vector<Json> out;
  std::error_code ec;
  fs::path dir = root_ / "snapshots";
  // A store without a snapshots folder simply has no snapshots; save_snapshot creates the folder
  // when it is first needed.
  if (!fs::is_directory(dir, ec)) return out;
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    if (entry.path().extension() != ".json") continue;
    std::string text;
    // A record that cannot be read is passed over, but one that reads and is not valid JSON ends
    // the process.
    if (!try_read_file(entry.path(), text)) continue;
    Json m = parse_or_fail(text, entry.path());
    if (m.is_object()) out.push_back(std::move(m));
  }
  // By instant: the texts' trimmed fractions do not sort as the times do.
  auto key = [](const Json& m) {
    std::int64_t ns = 0;
    // A missing or unreadable start time counts as 0, which puts the record before all those dated
    // after 1970. The id settles ties, so the order does not depend on how the folder happens to
    // be listed.
    if (!parse_time(m.value("startTime", ""), ns)) ns = 0;
    return std::make_pair(ns, m.value("id", ""));
  };
  std::sort(out.begin(), out.end(), [&](const Json& a, const Json& b) { return key(a) < key(b); });
  return out;
}

// Reads and sorts all records for one lookup, and matches only the full id, not a prefix.
std::optional<Json> Store::snapshot(const std::string& id) const {
  for (auto& m : snapshots()) {
    if (m.value("id", "") == id) return m;
  }
  return std::nullopt;
}

// The manifest must already hold a string "id", since that names the file; saving again under the
// same id replaces the record.
void Store::save_snapshot(const Json& manifest) {
  std::error_code ec;
  fs::create_directories(root_ / "snapshots", ec);
  write_file_atomic(root_ / "snapshots" / (manifest["id"].get<std::string>() + ".json"),
                    manifest.dump(2) + "\n");
}

// Removes only the record. The objects it refers to stay, as other snapshots may share them, and a
// record that is already gone is not an error.
void Store::delete_snapshot(const std::string& id) {
  std::error_code ec;
  fs::remove(root_ / "snapshots" / (id + ".json"), ec);
}

// A missing file gives an empty map. A field of the wrong type is skipped on its own and leaves
// its default, so the rest of that policy still applies.
std::map<std::string, Policy> Store::policies() const {
  std::map<std::string, Policy> out;
  std::string text;
  if (!try_read_file(root_ / "policies.json", text)) return out;
  Json all = parse_or_fail(text, root_ / "policies.json");
  if (!all.is_object()) return out;
  for (auto& [path, j] : all.items()) {
    Policy p;
    if (j.contains("ignore") && j["ignore"].is_array()) {
      for (auto& pat : j["ignore"]) {
        if (pat.is_string()) p.ignore.push_back(pat.get<std::string>());
      }
    }
    if (j.contains("ignoreCacheDirs") && j["ignoreCacheDirs"].is_boolean()) {
      p.ignore_cache_dirs = j["ignoreCacheDirs"].get<bool>();
    }
    if (j.contains("retention") && j["retention"].is_object()) {
      for (int i = 0; i < 6; ++i) {
        const Json& r = j["retention"];
        // Only non-negative whole numbers are taken. A text, a fraction or a negative number
        // leaves the slot empty, which is not the same as 0.
        if (r.contains(kRetentionKeys[i]) && r[kRetentionKeys[i]].is_number_unsigned()) {
          *retention_slot(p.retention, i) = r[kRetentionKeys[i]].get<std::uint32_t>();
        }
      }
    }
    out[path] = std::move(p);
  }
  return out;
}

// Replaces the whole file, so callers must pass the full map from policies() with their change
// made in it. A target left out loses its policy, and so does any field that policies() does not
// read.
void Store::save_policies(const std::map<std::string, Policy>& policies) {
  Json all = Json::object();
  for (const auto& [path, p] : policies) {
    Json j = Json::object();
    j["ignore"] = p.ignore;
    // Written only when set, so that "not set" stays distinct from an explicit false when the file
    // is read back.
    if (p.ignore_cache_dirs) j["ignoreCacheDirs"] = *p.ignore_cache_dirs;
    Json r = Json::object();
    // retention_slot needs an object it may change, and the policy is const here, hence the copy.
    Retention copy = p.retention;
    for (int i = 0; i < 6; ++i) {
      if (auto* slot = retention_slot(copy, i); slot->has_value()) r[kRetentionKeys[i]] = **slot;
    }
    j["retention"] = r;
    all[path] = j;
  }
  write_file_atomic(root_ / "policies.json", all.dump(2) + "\n");
}

}  // namespace kopia_fake
