#include "vyr/agent_writer/recovery_point.hpp"

#include <algorithm>
#include <stdexcept>

#include "vyr/common/files.hpp"
#include "vyr/common/hex.hpp"

namespace vyr::agent_writer {
namespace {

void add_object(RecoveryPoint& point, const Bytes32& id, std::string file) {
  point.objects.emplace(hex::encode(id), std::move(file));
}

}  // namespace

RecoveryPoint build_recovery_point(const AgentKeys& keys, const PointSpec& spec) {
  if (spec.chunk_size == 0) throw std::invalid_argument("agent writer: chunk size 0");
  RecoveryPoint point;
  std::vector<SourceEntry> entries = spec.entries;
  std::sort(entries.begin(), entries.end(), [](const SourceEntry& a, const SourceEntry& b) {
    return std::string_view(a.path) < std::string_view(b.path);
  });

  ManifestRecord& m = point.manifest;
  m.snapshot_id = spec.snapshot_id;
  m.source_id = spec.source_id;
  m.created_at = spec.created_at;
  SealOptions chunk_options;
  chunk_options.compress = spec.compress;
  for (const SourceEntry& source : entries) {
    EntryRecord e;
    e.path = source.path;
    e.directory = source.directory;
    e.mode = source.mode;
    e.modified_unix_nanos = source.modified_unix_nanos;
    if (!source.directory) {
      e.length = source.content.size();
      for (std::size_t at = 0; at < source.content.size(); at += spec.chunk_size) {
        const std::string_view piece = std::string_view(source.content).substr(at, spec.chunk_size);
        const Bytes32 id = content_id(keys, IdLabel::Chunk, piece);
        e.chunks.push_back({id, static_cast<std::uint32_t>(piece.size())});
        add_object(point, id, seal_object(keys, piece, chunk_options));
      }
    }
    m.entries.push_back(std::move(e));
  }
  point.manifest_bytes = manifest_json(m, spec.manifest_fault);

  SealOptions root_options;
  root_options.kind = kManifest;
  root_options.compress = spec.compress;
  Bytes32 root_id{};
  std::string root_file;
  if (spec.segment_size == 0) {
    root_options.label = IdLabel::Manifest;
    root_id = content_id(keys, IdLabel::Manifest, point.manifest_bytes);
    root_file = seal_object(keys, point.manifest_bytes, root_options);
  } else {
    IndexRecord index;
    index.snapshot_id = m.snapshot_id;
    index.source_id = m.source_id;
    index.created_at = m.created_at;
    index.total_entries = m.entries.size();
    index.total_canonical_length = point.manifest_bytes.size();
    index.canonical_sha256 = sha256_hex(point.manifest_bytes);
    for (std::size_t at = 0; at < point.manifest_bytes.size(); at += spec.segment_size) {
      const std::string_view piece = std::string_view(point.manifest_bytes).substr(at, spec.segment_size);
      const Bytes32 id = content_id(keys, IdLabel::Chunk, piece);
      index.segment_ids.push_back(id);
      point.segment_ids.push_back(hex::encode(id));
      add_object(point, id, seal_object(keys, piece, chunk_options));
    }
    const std::string index_bytes = index_json(index);
    root_options.label = IdLabel::ManifestIndex;
    root_id = content_id(keys, IdLabel::ManifestIndex, index_bytes);
    root_file = seal_object(keys, index_bytes, root_options);
  }
  point.manifest_id = hex::encode(root_id);
  point.manifest_sha256 = sha256_hex(root_file);
  add_object(point, root_id, std::move(root_file));
  for (const auto& [id, file] : point.objects) point.object_ids.push_back(id);
  return point;
}

void write_objects(const RecoveryPoint& point, const std::filesystem::path& repository_root) {
  // Through the shared atomic writer, with the repository's temporary
  // suffix: a writer killed at any moment leaves whole files or none under
  // their final names, as the store's own writes do.
  vyr::files::WriteOptions options;
  options.temp_suffix = ".partial";
  for (const auto& [id, file] : point.objects) {
    const std::filesystem::path dir = repository_root / "objects" / id.substr(0, 2);
    std::filesystem::create_directories(dir);
    auto written = vyr::files::write_private_atomic(dir / (id + ".vyrobj"), file, options);
    if (!written) {
      throw std::runtime_error("agent writer: cannot write " + (dir / id).string() + ": " +
                               written.error().system_message);
    }
  }
}

}  // namespace vyr::agent_writer
