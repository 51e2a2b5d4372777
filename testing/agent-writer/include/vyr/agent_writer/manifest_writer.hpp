#pragma once
// Manifest and manifest-index JSON as the agent writes it: compact, members in
// their fixed order. A fault writes the same record in a form that a strict
// reader must refuse.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vyr/agent_writer/sealing.hpp"

namespace vyr::agent_writer {

struct ChunkRef {
  Bytes32 id{};
  std::uint32_t length = 0;
};

struct EntryRecord {
  std::string path;
  bool directory = false;
  std::uint64_t length = 0;
  std::int64_t modified_unix_nanos = 0;
  std::optional<std::uint32_t> mode;
  std::vector<ChunkRef> chunks;
};

struct ManifestRecord {
  std::string schema = "vyr.snapshot-manifest.v1";
  std::string snapshot_id;
  std::string source_id;
  std::string created_at;
  std::string chunking_profile = "fastcdc-v2020-vyr-1m-v1";
  std::vector<EntryRecord> entries;
};

struct IndexRecord {
  std::string schema = "vyr.snapshot-manifest-index.v1";
  std::string snapshot_id;
  std::string source_id;
  std::string created_at;
  std::string chunking_profile = "fastcdc-v2020-vyr-1m-v1";
  std::uint64_t total_entries = 0;
  std::uint64_t total_canonical_length = 0;
  std::string canonical_sha256;
  std::vector<Bytes32> segment_ids;
};

enum class JsonFault {
  None,
  SpaceAfterColon,       // "schema": "..."
  ReorderedMembers,      // snapshotId before schema
  OmittedUnixMode,       // entries without "unixMode" instead of null (manifest only)
  UppercaseContentId,    // chunk or segment identifiers in capitals
  EscapedPathCharacter,  // first path's first character as \u00XX (manifest only)
  DuplicateKey,          // "snapshotId" written twice
  TrailingNewline,
};

std::string manifest_json(const ManifestRecord& manifest, JsonFault fault = JsonFault::None);
std::string index_json(const IndexRecord& index, JsonFault fault = JsonFault::None);

}  // namespace vyr::agent_writer
