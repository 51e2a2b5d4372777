#pragma once
// A whole recovery point as the agent uploads it: chunk objects for the
// files, the manifest (segmented when asked), all sealed, keyed by the text
// form of their content identifiers.
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "vyr/agent_writer/manifest_writer.hpp"
#include "vyr/agent_writer/sealing.hpp"

namespace vyr::agent_writer {

struct SourceEntry {
  std::string path;  // relative, "/" between components
  bool directory = false;
  std::string content;
  std::optional<std::uint32_t> mode;
  std::int64_t modified_unix_nanos = 0;
};

struct PointSpec {
  std::string snapshot_id = "snap-1";
  std::string source_id = "source-1";
  std::string created_at = "2026-01-02T03:04:05Z";
  std::vector<SourceEntry> entries;  // sorted by path bytes here
  std::size_t chunk_size = 1 << 20;  // fixed-size cuts, at least 262,144
  std::size_t segment_size = 0;      // 0: one manifest object; else cut the manifest into segments
  bool compress = true;
  JsonFault manifest_fault = JsonFault::None;  // applied to the manifest (or the joined segments)
};

struct RecoveryPoint {
  std::map<std::string, std::string> objects;  // content id text -> object file
  std::string manifest_id;                     // the root object (manifest or index)
  std::string manifest_sha256;                 // SHA-256 of the root object file
  std::vector<std::string> object_ids;         // every object, root included, ascending
  std::vector<std::string> segment_ids;        // in joining order; empty when unsegmented
  std::string manifest_bytes;                  // the manifest JSON (joined segments)
  ManifestRecord manifest;
};

RecoveryPoint build_recovery_point(const AgentKeys& keys, const PointSpec& spec);

// Writes every object as root/objects/<first two hex digits>/<id>.vyrobj.
void write_objects(const RecoveryPoint& point, const std::filesystem::path& repository_root);

}  // namespace vyr::agent_writer
