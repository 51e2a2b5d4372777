// Manifest rules and canonical bytes.
#include "vyr/repository/manifest.hpp"

#include <charconv>
#include <cstring>

#include "vyr/common/hex.hpp"
#include "vyr/common/text.hpp"
#include "vyr/common/time.hpp"
#include "vyr/repository/constants.hpp"

namespace vyr::repository {
namespace {

namespace c = constants;

Result<void, RemoteObjectError> invalid() { return err(RemoteObjectError::invalid_manifest()); }

bool is_identifier(std::string_view s) {
  if (s.empty() || s.size() > c::kMaxIdentifierLength) return false;
  for (const char ch : s) {
    const bool ok = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') ||
                    ch == '-' || ch == '.' || ch == ':' || ch == '_';
    if (!ok) return false;
  }
  return true;
}

bool is_created_at(std::string_view s) {
  return s.size() <= c::kMaxCreatedAtLength && time::parse_rfc3339(s).ok();
}

bool is_safe_relative_path(std::string_view path) {
  if (path.empty() || path.size() > c::kMaxRelativePathLength || path.front() == '/') return false;
  for (const char ch : path) {
    const auto b = static_cast<unsigned char>(ch);
    if (b == 0x5c || b < 0x20 || b == 0x7f) return false;
  }
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = path.find('/', start);
    const std::string_view part = path.substr(start, slash == std::string_view::npos ? path.npos : slash - start);
    if (part.empty() || part == "." || part == "..") return false;
    if (slash == std::string_view::npos) return true;
    start = slash + 1;
  }
}

// Byte order with unsigned bytes, a proper prefix first.
bool path_less(std::string_view a, std::string_view b) {
  const std::size_t n = std::min(a.size(), b.size());
  const int cmp = n == 0 ? 0 : std::memcmp(a.data(), b.data(), n);
  return cmp < 0 || (cmp == 0 && a.size() < b.size());
}

// The header members shared by both records, in rule order after the schema
// and profile checks.
bool header_ids_valid(const std::string& snapshot_id, const std::string& source_id, const std::string& created_at) {
  return is_identifier(snapshot_id) && is_identifier(source_id) && is_created_at(created_at);
}

// Canonical writing. Valid records hold only text that needs no escape but
// the quotation mark (and the backslash, which the path rules forbid).
class Writer {
 public:
  explicit Writer(std::size_t reserve) { out_.reserve(reserve); }

  void raw(std::string_view s) { out_.append(s); }
  void name(std::string_view key) {
    out_.push_back('"');
    out_.append(key);
    out_.append("\":");
  }
  bool string(std::string_view s) {
    if (!text::is_valid_utf8(s)) return false;
    out_.push_back('"');
    for (const char ch : s) {
      if (static_cast<unsigned char>(ch) < 0x20) return false;
      if (ch == '"' || ch == '\\') out_.push_back('\\');
      out_.push_back(ch);
    }
    out_.push_back('"');
    return true;
  }
  template <class Int>
  void number(Int v) {
    char buf[24];
    const auto r = std::to_chars(buf, buf + sizeof buf, v);
    out_.append(buf, r.ptr);
  }
  void id(const ContentId& id) {
    out_.push_back('"');
    out_.append(id.to_text());
    out_.push_back('"');
  }
  std::string take() { return std::move(out_); }

 private:
  std::string out_;
};

bool write_header(Writer& w, const std::string& schema, const std::string& snapshot_id, const std::string& source_id,
                  const std::string& created_at, const std::string& chunking_profile) {
  w.raw("{");
  w.name("schema");
  if (!w.string(schema)) return false;
  w.raw(",");
  w.name("snapshotId");
  if (!w.string(snapshot_id)) return false;
  w.raw(",");
  w.name("sourceId");
  if (!w.string(source_id)) return false;
  w.raw(",");
  w.name("createdAt");
  if (!w.string(created_at)) return false;
  w.raw(",");
  w.name("chunkingProfile");
  return w.string(chunking_profile);
}

bool write_entry(Writer& w, const ManifestEntry& e) {
  w.raw("{");
  w.name("relativePath");
  if (!w.string(e.relative_path)) return false;
  w.raw(",");
  w.name("kind");
  w.raw(e.kind == ManifestEntryKind::Directory ? "\"directory\"" : "\"file\"");
  w.raw(",");
  w.name("plaintextLength");
  w.number(e.plaintext_length);
  w.raw(",");
  w.name("modifiedUnixNanos");
  w.number(e.modified_unix_nanos);
  w.raw(",");
  w.name("unixMode");
  if (e.unix_mode) {
    w.number(*e.unix_mode);
  } else {
    w.raw("null");
  }
  w.raw(",");
  w.name("chunks");
  w.raw("[");
  for (std::size_t i = 0; i < e.chunks.size(); ++i) {
    if (i > 0) w.raw(",");
    w.raw("{");
    w.name("contentId");
    w.id(e.chunks[i].content_id);
    w.raw(",");
    w.name("plaintextLength");
    w.number(e.chunks[i].plaintext_length);
    w.raw("}");
  }
  w.raw("]}");
  return true;
}

}  // namespace

Result<void, RemoteObjectError> ManifestEntry::validate() const {
  if (!is_safe_relative_path(relative_path)) return invalid();
  if (unix_mode && *unix_mode > c::kMaxUnixMode) return invalid();
  if (kind == ManifestEntryKind::Directory) {
    if (plaintext_length != 0 || !chunks.empty()) return invalid();
    return {};
  }
  if ((plaintext_length == 0) != chunks.empty()) return invalid();
  std::uint64_t sum = 0;
  for (const ManifestChunk& chunk : chunks) {
    if (chunk.plaintext_length == 0 || chunk.plaintext_length > c::kMaxChunkPlaintextLength) return invalid();
    if (sum > UINT64_MAX - chunk.plaintext_length) return invalid();
    sum += chunk.plaintext_length;
  }
  if (sum != plaintext_length) return invalid();
  for (std::size_t i = 0; i + 1 < chunks.size(); ++i) {
    if (chunks[i].plaintext_length < c::kMinChunkBeforeLast) return invalid();
  }
  return {};
}

Result<void, RemoteObjectError> SnapshotManifest::validate() const {
  if (schema != c::kManifestSchema) return invalid();
  if (chunking_profile != c::kChunkingProfile) return invalid();
  if (entries.size() > c::kMaxManifestEntries) return invalid();
  if (!header_ids_valid(snapshot_id, source_id, created_at)) return invalid();
  // Files whose path is a text prefix of the current entry's: in ascending
  // order such a file stays a prefix of every entry up to the current one, so
  // a stack holds every file that could lie above it. An entry below a file
  // could never be restored (parents may stay implicit: restore creates them).
  std::vector<std::string_view> files_above;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    const ManifestEntry& entry = entries[i];
    if (auto ok = entry.validate(); !ok) return ok;
    if (i > 0 && !path_less(entries[i - 1].relative_path, entry.relative_path)) return invalid();
    const std::string_view path = entry.relative_path;
    while (!files_above.empty() && !path.starts_with(files_above.back())) files_above.pop_back();
    if (!files_above.empty() && path.size() > files_above.back().size() &&
        path[files_above.back().size()] == '/') {
      return invalid();
    }
    // Checking the top suffices: a deeper file that this entry lay below
    // would have refused the top already.
    if (entry.kind != ManifestEntryKind::Directory) files_above.push_back(path);
  }
  return {};
}

Result<std::string, RemoteObjectError> SnapshotManifest::canonical_bytes() const {
  if (auto ok = validate(); !ok) return err(ok.error());
  std::size_t reserve = 256;
  for (const ManifestEntry& e : entries) reserve += 128 + e.relative_path.size() + 100 * e.chunks.size();
  Writer w(reserve);
  if (!write_header(w, schema, snapshot_id, source_id, created_at, chunking_profile)) {
    return err(RemoteObjectError::manifest_serialization());
  }
  w.raw(",");
  w.name("entries");
  w.raw("[");
  for (std::size_t i = 0; i < entries.size(); ++i) {
    if (i > 0) w.raw(",");
    if (!write_entry(w, entries[i])) return err(RemoteObjectError::manifest_serialization());
  }
  w.raw("]}");
  return w.take();
}

Result<void, RemoteObjectError> SnapshotManifestIndex::validate() const {
  if (schema != c::kManifestIndexSchema) return invalid();
  if (chunking_profile != c::kChunkingProfile) return invalid();
  if (segment_ids.empty() || segment_ids.size() > c::kMaxManifestSegments) return invalid();
  if (total_entries > c::kMaxManifestEntries) return invalid();
  if (total_canonical_length == 0 || total_canonical_length > c::kMaxJoinedManifestLength) return invalid();
  if (!hex::is_lower(canonical_sha256, 64)) return invalid();
  if (!header_ids_valid(snapshot_id, source_id, created_at)) return invalid();
  return {};
}

Result<std::string, RemoteObjectError> SnapshotManifestIndex::canonical_bytes() const {
  if (auto ok = validate(); !ok) return err(ok.error());
  Writer w(512 + 67 * segment_ids.size());
  if (!write_header(w, schema, snapshot_id, source_id, created_at, chunking_profile)) {
    return err(RemoteObjectError::manifest_serialization());
  }
  w.raw(",");
  w.name("totalEntries");
  w.number(total_entries);
  w.raw(",");
  w.name("totalCanonicalLength");
  w.number(total_canonical_length);
  w.raw(",");
  w.name("canonicalSha256");
  if (!w.string(canonical_sha256)) return err(RemoteObjectError::manifest_serialization());
  w.raw(",");
  w.name("segmentIds");
  w.raw("[");
  for (std::size_t i = 0; i < segment_ids.size(); ++i) {
    if (i > 0) w.raw(",");
    w.id(segment_ids[i]);
  }
  w.raw("]}");
  return w.take();
}

}  // namespace vyr::repository
