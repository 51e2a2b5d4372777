#pragma once
// Snapshot manifests and manifest indexes: the records, their rules and their
// one canonical byte form. A manifest is accepted only when its bytes are
// exactly the canonical bytes of the record they parse into.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vyr/common/result.hpp"
#include "vyr/repository/content_id.hpp"
#include "vyr/repository/object_error.hpp"

namespace vyr::repository {

struct ManifestChunk {
  ContentId content_id;
  std::uint32_t plaintext_length = 0;  // 1 to 4 MiB

  friend bool operator==(const ManifestChunk&, const ManifestChunk&) = default;
};

enum class ManifestEntryKind { File, Directory };

struct ManifestEntry {
  std::string relative_path;  // "/" between components, never leading
  ManifestEntryKind kind = ManifestEntryKind::File;
  std::uint64_t plaintext_length = 0;  // 0 for a directory
  std::int64_t modified_unix_nanos = 0;
  std::optional<std::uint32_t> unix_mode;  // at most 07777
  std::vector<ManifestChunk> chunks;       // empty for a directory

  // Path rules, mode, then length against chunks; InvalidManifest.
  Result<void, RemoteObjectError> validate() const;

  friend bool operator==(const ManifestEntry&, const ManifestEntry&) = default;
};

struct SnapshotManifest {
  std::string schema;
  std::string snapshot_id;
  std::string source_id;
  std::string created_at;
  std::string chunking_profile;
  std::vector<ManifestEntry> entries;  // strictly ascending by relative_path

  Result<void, RemoteObjectError> validate() const;
  // validate, then the compact canonical JSON; InvalidManifest or
  // ManifestSerialization.
  Result<std::string, RemoteObjectError> canonical_bytes() const;

  friend bool operator==(const SnapshotManifest&, const SnapshotManifest&) = default;
};

struct SnapshotManifestIndex {
  std::string schema;
  std::string snapshot_id;
  std::string source_id;
  std::string created_at;
  std::string chunking_profile;
  std::uint64_t total_entries = 0;
  std::uint64_t total_canonical_length = 0;
  std::string canonical_sha256;  // 64 lowercase hexadecimal digits
  std::vector<ContentId> segment_ids;

  Result<void, RemoteObjectError> validate() const;
  Result<std::string, RemoteObjectError> canonical_bytes() const;

  friend bool operator==(const SnapshotManifestIndex&, const SnapshotManifestIndex&) = default;
};

// Strict JSON to record: a parse failure, an unknown or repeated member, a
// missing member or a wrong type is InvalidManifest. A missing `unixMode` is
// read as no mode (and then fails the canonical comparison). The record's
// rules are not checked here.
Result<SnapshotManifest, RemoteObjectError> parse_snapshot_manifest(std::string_view bytes);
Result<SnapshotManifestIndex, RemoteObjectError> parse_manifest_index(std::string_view bytes);

// parse, validate, canonical_bytes, and the canonical bytes equal `bytes`.
Result<SnapshotManifest, RemoteObjectError> read_canonical_manifest(std::string_view bytes);
Result<SnapshotManifestIndex, RemoteObjectError> read_canonical_manifest_index(std::string_view bytes);

}  // namespace vyr::repository
