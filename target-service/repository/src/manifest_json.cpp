// Reading manifests and indexes from their JSON bytes.
#include <cstdint>
#include <initializer_list>
#include <limits>

#include "vyr/common/json.hpp"
#include "vyr/common/json_record.hpp"
#include "vyr/common/secret.hpp"
#include "vyr/repository/manifest.hpp"

namespace vyr::repository {
namespace {

using json::Json;
using json::Record;

// Parse failures carry no detail: the caller sees InvalidManifest only, so
// the readers answer true or false and the records' sentences are dropped.

// A whole number as written (a "-0" is not one), at most `max`.
template <class T>
bool whole(const Json& v, std::uint64_t max, T& out) {
  if (!v.is_number_unsigned() || v.get<std::uint64_t>() > max) return false;
  out = static_cast<T>(v.get<std::uint64_t>());
  return true;
}

bool whole_member(const Record& r, std::string_view key, std::uint64_t max, auto& out) {
  auto v = r.member(key);
  if (!v) return false;
  return whole(**v, max, out);
}

bool signed_member(const Record& r, std::string_view key, std::int64_t& out) {
  auto v = r.member(key);
  if (!v) return false;
  const Json& n = **v;
  if (n.is_number_unsigned()) {
    if (n.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return false;
    out = static_cast<std::int64_t>(n.get<std::uint64_t>());
    return true;
  }
  if (!n.is_number_integer()) return false;
  out = n.get<std::int64_t>();
  return true;
}

bool text_member(const Record& r, std::string_view key, std::string& out) {
  auto v = r.text(key);
  if (!v) return false;
  out = std::move(*v);
  return true;
}

bool content_id(const Json& v, ContentId& out) {
  auto id = content_id_from_json(v);
  if (!id) return false;
  out = *id;
  return true;
}

// Every item of the array member `key`, each read by `read_item(item, out)`.
template <class T, class ReadItem>
bool list_member(const Record& r, std::string_view key, std::vector<T>& out, ReadItem read_item) {
  auto list = r.array(key);
  if (!list) return false;
  out.reserve((*list)->size());
  for (const Json& item : **list) {
    if (!read_item(item, out.emplace_back())) return false;
  }
  return true;
}

bool read_chunk(const Json& v, ManifestChunk& chunk) {
  auto r = Record::open(v, "chunk", {"contentId", "plaintextLength"});
  if (!r) return false;
  auto id = r->member("contentId");
  if (!id) return false;
  if (!content_id(**id, chunk.content_id)) return false;
  return whole_member(*r, "plaintextLength", UINT32_MAX, chunk.plaintext_length);
}

bool read_entry(const Json& v, ManifestEntry& e) {
  auto r = Record::open(v, "entry",
                        {"relativePath", "kind", "plaintextLength", "modifiedUnixNanos", "unixMode", "chunks"});
  if (!r) return false;
  std::string kind;
  if (!text_member(*r, "relativePath", e.relative_path) || !text_member(*r, "kind", kind) ||
      !parse_entry_kind(kind, e.kind)) {
    return false;
  }
  if (!whole_member(*r, "plaintextLength", UINT64_MAX, e.plaintext_length) ||
      !signed_member(*r, "modifiedUnixNanos", e.modified_unix_nanos)) {
    return false;
  }
  // The mode may be left out or null.
  if (const Json* mode = r->non_null("unixMode")) {
    std::uint32_t m = 0;
    if (!whole(*mode, UINT32_MAX, m)) return false;
    e.unix_mode = m;
  }
  return list_member(*r, "chunks", e.chunks, read_chunk);
}

// The members both records start with.
const std::initializer_list<std::string_view> kManifestKeys = {
    "schema", "snapshotId", "sourceId", "createdAt", "chunkingProfile", "entries"};
const std::initializer_list<std::string_view> kIndexKeys = {
    "schema",       "snapshotId",           "sourceId",        "createdAt", "chunkingProfile",
    "totalEntries", "totalCanonicalLength", "canonicalSha256", "segmentIds"};

template <class Header>
bool read_header(const Record& r, Header& out) {
  if (!text_member(r, "schema", out.schema) || !text_member(r, "snapshotId", out.snapshot_id) ||
      !text_member(r, "sourceId", out.source_id) || !text_member(r, "createdAt", out.created_at) ||
      !text_member(r, "chunkingProfile", out.chunking_profile)) {
    return false;
  }
  return true;
}

template <class Out, class Reader>
Result<Out, RemoteObjectError> read_record(const Json& doc, std::initializer_list<std::string_view> keys,
                                           Reader reader) {
  auto r = Record::open(doc, "manifest", keys);
  Out out;
  if (!r || !read_header(*r, out) || !reader(*r, out)) return err(RemoteObjectError::invalid_manifest());
  return out;
}

template <class Out, class Reader>
Result<Out, RemoteObjectError> parse_with(std::string_view bytes, std::initializer_list<std::string_view> keys,
                                          Reader reader) {
  auto doc = json::parse_strict(bytes);
  if (!doc) return err(RemoteObjectError::invalid_manifest());
  return read_record<Out>(*doc, keys, reader);
}

// The bytes must be the record's canonical bytes exactly.
template <class Out>
Result<Out, RemoteObjectError> read_canonical(Result<Out, RemoteObjectError> parsed, std::string_view bytes) {
  if (!parsed) return parsed;
  auto canonical = parsed->canonical_bytes();
  if (!canonical) return err(canonical.error());
  const bool same = *canonical == bytes;
  wipe(*canonical);
  if (!same) return err(RemoteObjectError::invalid_manifest());
  return parsed;
}

}  // namespace

Result<SnapshotManifest, RemoteObjectError> parse_snapshot_manifest(std::string_view bytes) {
  // A manifest's tree takes some 1 KiB an entry, several times its text:
  // each entry is read from its own small tree.
  std::vector<ManifestEntry> entries;
  bool readable = true;
  auto doc = json::parse_strict_streaming(
      bytes, "entries", [&](std::size_t count) { entries.reserve(count); },
      [&](Json& item) {
        if (readable) readable = read_entry(item, entries.emplace_back());
      });
  if (!doc || !readable) return err(RemoteObjectError::invalid_manifest());
  return read_record<SnapshotManifest>(*doc, kManifestKeys, [&](const Record& r, SnapshotManifest& m) -> bool {
    if (!r.array("entries")) return false;
    m.entries = std::move(entries);
    return true;
  });
}

Result<SnapshotManifestIndex, RemoteObjectError> parse_manifest_index(std::string_view bytes) {
  return parse_with<SnapshotManifestIndex>(bytes, kIndexKeys, [](const Record& r, SnapshotManifestIndex& x) -> bool {
    return whole_member(r, "totalEntries", UINT64_MAX, x.total_entries) &&
           whole_member(r, "totalCanonicalLength", UINT64_MAX, x.total_canonical_length) &&
           text_member(r, "canonicalSha256", x.canonical_sha256) &&
           list_member(r, "segmentIds", x.segment_ids, content_id);
  });
}

Result<SnapshotManifestIndex, RemoteObjectError> read_canonical_manifest_index(std::string_view bytes) {
  return read_canonical(parse_manifest_index(bytes), bytes);
}

}  // namespace vyr::repository
