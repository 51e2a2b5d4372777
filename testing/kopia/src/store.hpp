#pragma once
// The folder store: configuration file, format record, content-addressed
// objects, snapshot records and policies.
//
//   DIR/kopia.repository   format record
//   DIR/policies.json      { source path: policy }
//   DIR/snapshots/ID.json  one snapshot record
//   DIR/objects/XX/HASH    file contents and directory objects
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "cli.hpp"
#include "util.hpp"

namespace kopia_fake {

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

constexpr const char* kFormatFile = "kopia.repository";

struct Retention {
  std::optional<std::uint32_t> keep_latest, keep_hourly, keep_daily, keep_weekly, keep_monthly,
      keep_annual;
};

struct Policy {
  std::vector<std::string> ignore;
  std::optional<bool> ignore_cache_dirs;
  Retention retention;
};

// True when the snapshot record belongs to that host, user and path.
bool same_source(const Json& snapshot, const std::string& host, const std::string& user,
                 const std::string& path);

// The engine's configuration file named by --config-file (or its default).
fs::path config_file_path(const Invocation& inv);

class Store {
 public:
  // Opens the store the configuration file names; ends the process with the
  // engine's "not connected" error when there is none.
  static Store open(const Invocation& inv);
  explicit Store(fs::path root) : root_(std::move(root)) {}

  const fs::path& root() const { return root_; }
  // The host and user names this connection records (the configuration
  // file's "hostname" and "username", the engine's defaults when empty):
  // every source of this machine is named with them.
  const std::string& host() const { return host_; }
  const std::string& user() const { return user_; }

  // Objects: ids are the SHA-256 hex of the bytes ("k" + hex for folders).
  std::string put_object(const std::string& data, bool directory);
  fs::path object_path(const std::string& object_id) const;
  bool has_object(const std::string& object_id) const;
  // Reads an object and checks that its bytes still hash to its id.
  // Returns false and sets `problem` when it cannot.
  bool read_object(const std::string& object_id, std::string& data, std::string& problem) const;

  std::vector<Json> snapshots() const;  // sorted by startTime, then id
  std::optional<Json> snapshot(const std::string& id) const;
  void save_snapshot(const Json& manifest);
  void delete_snapshot(const std::string& id);

  // Policies by their target's text (SourceInfo::text()).
  std::map<std::string, Policy> policies() const;
  void save_policies(const std::map<std::string, Policy>& policies);

 private:
  fs::path root_;
  std::string host_ = host_name();
  std::string user_ = user_name();
};

}  // namespace kopia_fake
