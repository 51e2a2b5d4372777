#pragma once
// Snapshot manifests and manifest indexes: the records, their rules and their
// one canonical byte form. A manifest is accepted only when its bytes are
// exactly the canonical bytes of the record they parse into.
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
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

// The kind a manifest entry's "kind" text names ("file" or "directory");
// false for any other text.
bool parse_entry_kind(std::string_view text, ManifestEntryKind& kind);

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

// A manifest's canonical bytes read entry by entry, from pieces that may
// break anywhere (a segmented manifest's segments): the bytes are held to the
// canonical form as they are read, never written out again to be compared,
// and only the entry being read is kept. It accepts exactly the bytes that
// parse into a valid record whose canonical bytes they are, with every
// failure InvalidManifest.
class ManifestEntryReader {
 public:
  // The next piece of the bytes, or nothing at their end. A piece stays
  // valid until the next call.
  using NextPiece = std::function<std::optional<std::span<const std::uint8_t>>()>;

  explicit ManifestEntryReader(NextPiece next);
  ManifestEntryReader(const ManifestEntryReader&) = delete;
  ManifestEntryReader& operator=(const ManifestEntryReader&) = delete;

  // The members before the entries, held to their rules; `header.entries`
  // is left as it is. Called once, first.
  Result<void, RemoteObjectError> read_header(SnapshotManifest& header);
  // The next entry, held to the entry rules and to the order after the one
  // before it. False after the last, once the record's end and the end of
  // the bytes have been read.
  Result<bool, RemoteObjectError> next(ManifestEntry& entry);
  std::uint64_t entries_read() const { return count_; }

 private:
  bool fill();
  bool byte(char c);
  bool literal(std::string_view text);
  bool text(std::string& out);
  bool digits(std::string_view& out);
  template <class Int>
  bool number(Int max, Int& out);
  bool entry(ManifestEntry& e);

  NextPiece next_;
  const std::uint8_t* at_ = nullptr;
  const std::uint8_t* end_ = nullptr;
  bool ended_ = false;
  bool first_ = true;
  bool done_ = false;
  std::uint64_t count_ = 0;
  char digits_[24] = {};
  std::string scratch_;                  // a kind or a chunk's identifier as read
  std::string previous_;                 // the path of the entry before
  std::vector<std::string> files_above_;  // files whose path is a text prefix of the last entry's
};

// parse, validate, canonical_bytes, and the canonical bytes equal `bytes`:
// a ManifestEntryReader over the bytes as one piece.
Result<SnapshotManifest, RemoteObjectError> read_canonical_manifest(std::string_view bytes);
Result<SnapshotManifestIndex, RemoteObjectError> read_canonical_manifest_index(std::string_view bytes);

}  // namespace vyr::repository
