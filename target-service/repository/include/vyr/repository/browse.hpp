#pragma once
// Listing and browsing committed recovery points: what the desktop shows.
#include <cstdint>
#include <string>

#include "vyr/common/json.hpp"

namespace vyr::repository {

// One listed recovery point.
struct RemoteSnapshotSummary {
  std::string commit_id;
  std::string created_at;  // the manifest's, not the commit's time
  std::uint64_t files = 0;
  std::uint64_t directories = 0;
  std::uint64_t plaintext_bytes = 0;  // sum of the file entries' lengths

  bool operator==(const RemoteSnapshotSummary&) const = default;
  // commitId, createdAt, files, directories, plaintextBytes.
  vyr::json::Json to_json() const;
};

// One direct child of a browsed folder.
struct RemoteSnapshotEntry {
  std::string relative_path;
  std::string name;  // the last part of relative_path
  std::string kind;  // "directory" or "file"
  std::uint64_t plaintext_bytes = 0;
  std::int64_t modified_unix_nanos = 0;

  bool operator==(const RemoteSnapshotEntry&) const = default;
  // relativePath, name, kind, plaintextBytes, modifiedUnixNanos.
  vyr::json::Json to_json() const;
};

}  // namespace vyr::repository
