// Reading manifests and indexes from their JSON bytes.
#include <cstdint>
#include <initializer_list>
#include <limits>

#include "open_object.hpp"
#include "vyr/common/json.hpp"
#include "vyr/repository/manifest.hpp"

namespace vyr::repository {
namespace {

using json::Json;

// Parse failures carry no detail: the caller sees InvalidManifest only.
struct Bad {};

// The object has exactly the members named, each once (the strict parser
// already refused repeats). `optional` names a member that may be absent.
void expect_members(const Json& v, std::initializer_list<const char*> names, const char* optional = nullptr) {
  if (!v.is_object()) throw Bad{};
  std::size_t present = 0;
  for (const char* name : names) {
    if (v.contains(name)) {
      ++present;
    } else if (optional == nullptr || std::string_view(name) != optional) {
      throw Bad{};
    }
  }
  if (present != v.size()) throw Bad{};
}

const std::string& get_string(const Json& obj, const char* key) {
  const Json& v = obj.at(key);
  if (!v.is_string()) throw Bad{};
  return v.get_ref<const std::string&>();
}

std::uint64_t get_unsigned(const Json& v, std::uint64_t max) {
  if (!v.is_number_unsigned()) throw Bad{};
  const auto n = v.get<std::uint64_t>();
  if (n > max) throw Bad{};
  return n;
}

std::int64_t get_signed(const Json& v) {
  if (v.is_number_unsigned()) {
    const auto n = v.get<std::uint64_t>();
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) throw Bad{};
    return static_cast<std::int64_t>(n);
  }
  if (v.is_number_integer()) return v.get<std::int64_t>();
  throw Bad{};
}

const Json& get_array(const Json& obj, const char* key) {
  const Json& v = obj.at(key);
  if (!v.is_array()) throw Bad{};
  return v;
}

ContentId get_content_id(const Json& v) {
  auto id = content_id_from_json(v);
  if (!id) throw Bad{};
  return *id;
}

ManifestEntry read_entry(const Json& v) {
  expect_members(v, {"relativePath", "kind", "plaintextLength", "modifiedUnixNanos", "unixMode", "chunks"},
                 "unixMode");
  ManifestEntry e;
  e.relative_path = get_string(v, "relativePath");
  const std::string& kind = get_string(v, "kind");
  if (kind == "file") {
    e.kind = ManifestEntryKind::File;
  } else if (kind == "directory") {
    e.kind = ManifestEntryKind::Directory;
  } else {
    throw Bad{};
  }
  e.plaintext_length = get_unsigned(v.at("plaintextLength"), UINT64_MAX);
  e.modified_unix_nanos = get_signed(v.at("modifiedUnixNanos"));
  if (const auto it = v.find("unixMode"); it != v.end() && !it->is_null()) {
    e.unix_mode = static_cast<std::uint32_t>(get_unsigned(*it, UINT32_MAX));
  }
  const Json& chunks = get_array(v, "chunks");
  e.chunks.reserve(chunks.size());
  for (const Json& c : chunks) {
    expect_members(c, {"contentId", "plaintextLength"});
    ManifestChunk chunk;
    chunk.content_id = get_content_id(c.at("contentId"));
    chunk.plaintext_length = static_cast<std::uint32_t>(get_unsigned(c.at("plaintextLength"), UINT32_MAX));
    e.chunks.push_back(chunk);
  }
  return e;
}

template <class Record>
void read_header(const Json& v, Record& r) {
  r.schema = get_string(v, "schema");
  r.snapshot_id = get_string(v, "snapshotId");
  r.source_id = get_string(v, "sourceId");
  r.created_at = get_string(v, "createdAt");
  r.chunking_profile = get_string(v, "chunkingProfile");
}

template <class Record, class Reader>
Result<Record, RemoteObjectError> parse_with(std::string_view bytes, Reader reader) {
  auto doc = json::parse_strict(bytes);
  if (!doc) return err(RemoteObjectError::invalid_manifest());
  try {
    return reader(*doc);
  } catch (const Bad&) {
  } catch (const json::Json::exception&) {
  }
  return err(RemoteObjectError::invalid_manifest());
}

// The bytes must be the record's canonical bytes exactly.
template <class Record>
Result<Record, RemoteObjectError> read_canonical(Result<Record, RemoteObjectError> parsed, std::string_view bytes) {
  if (!parsed) return parsed;
  auto canonical = parsed->canonical_bytes();
  if (!canonical) return err(canonical.error());
  const bool same = *canonical == bytes;
  detail::wipe(*canonical);
  if (!same) return err(RemoteObjectError::invalid_manifest());
  return parsed;
}

}  // namespace

Result<SnapshotManifest, RemoteObjectError> parse_snapshot_manifest(std::string_view bytes) {
  return parse_with<SnapshotManifest>(bytes, [](const Json& v) {
    expect_members(v, {"schema", "snapshotId", "sourceId", "createdAt", "chunkingProfile", "entries"});
    SnapshotManifest m;
    read_header(v, m);
    const Json& entries = get_array(v, "entries");
    m.entries.reserve(entries.size());
    for (const Json& e : entries) m.entries.push_back(read_entry(e));
    return m;
  });
}

Result<SnapshotManifestIndex, RemoteObjectError> parse_manifest_index(std::string_view bytes) {
  return parse_with<SnapshotManifestIndex>(bytes, [](const Json& v) {
    expect_members(v, {"schema", "snapshotId", "sourceId", "createdAt", "chunkingProfile", "totalEntries",
                       "totalCanonicalLength", "canonicalSha256", "segmentIds"});
    SnapshotManifestIndex x;
    read_header(v, x);
    x.total_entries = get_unsigned(v.at("totalEntries"), UINT64_MAX);
    x.total_canonical_length = get_unsigned(v.at("totalCanonicalLength"), UINT64_MAX);
    x.canonical_sha256 = get_string(v, "canonicalSha256");
    const Json& ids = get_array(v, "segmentIds");
    x.segment_ids.reserve(ids.size());
    for (const Json& id : ids) x.segment_ids.push_back(get_content_id(id));
    return x;
  });
}

Result<SnapshotManifest, RemoteObjectError> read_canonical_manifest(std::string_view bytes) {
  return read_canonical(parse_snapshot_manifest(bytes), bytes);
}

Result<SnapshotManifestIndex, RemoteObjectError> read_canonical_manifest_index(std::string_view bytes) {
  return read_canonical(parse_manifest_index(bytes), bytes);
}

}  // namespace vyr::repository
