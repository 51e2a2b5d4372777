// Manifest rules and canonical bytes.
#include "vyr/repository/manifest.hpp"

#include <charconv>
#include <cstring>
#include <limits>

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

// Each reading step answers false on any departure from the canonical
// bytes; the reader then answers InvalidManifest.

ManifestEntryReader::ManifestEntryReader(NextPiece next) : next_(std::move(next)) {}

// True when a byte is at hand, taking the next piece when this one is used
// up (an empty piece is skipped).
bool ManifestEntryReader::fill() {
  while (at_ == end_) {
    if (ended_) return false;
    auto piece = next_();
    if (!piece) {
      ended_ = true;
      return false;
    }
    at_ = piece->data();
    end_ = piece->data() + piece->size();
  }
  return true;
}

bool ManifestEntryReader::byte(char c) {
  if (!fill() || *at_ != static_cast<std::uint8_t>(c)) return false;
  ++at_;
  return true;
}

bool ManifestEntryReader::literal(std::string_view text) {
  while (!text.empty()) {
    if (!fill()) return false;
    const std::size_t n = std::min<std::size_t>(text.size(), static_cast<std::size_t>(end_ - at_));
    if (std::memcmp(at_, text.data(), n) != 0) return false;
    at_ += n;
    text.remove_prefix(n);
  }
  return true;
}

// A string as the canonical writer writes it: the quotation mark and the
// backslash escaped by a backslash, nothing else escaped, no control
// character, valid UTF-8.
bool ManifestEntryReader::text(std::string& out) {
  out.clear();
  if (!byte('"')) return false;
  while (true) {
    if (!fill()) return false;
    const std::uint8_t* run = at_;
    while (at_ != end_ && *at_ != '"' && *at_ != '\\' && *at_ >= 0x20) ++at_;
    out.append(reinterpret_cast<const char*>(run), static_cast<std::size_t>(at_ - run));
    if (at_ == end_) continue;
    const std::uint8_t c = *at_++;
    if (c == '"') break;
    if (c != '\\') return false;
    if (!fill() || (*at_ != '"' && *at_ != '\\')) return false;
    out.push_back(static_cast<char>(*at_++));
  }
  return text::is_valid_utf8(out);
}

// The digits of a number, with a leading minus sign; at most 21 bytes.
bool ManifestEntryReader::digits(std::string_view& out) {
  std::size_t n = 0;
  while (fill() && ((*at_ >= '0' && *at_ <= '9') || (n == 0 && *at_ == '-'))) {
    if (n == 21) return false;
    digits_[n++] = static_cast<char>(*at_++);
  }
  out = std::string_view(digits_, n);
  return n > 0;
}

// A whole number of type Int, at most `max`, written as to_chars writes it
// (no sign but a minus, no leading zero, no "-0").
template <class Int>
bool ManifestEntryReader::number(Int max, Int& out) {
  std::string_view written;
  if (!digits(written)) return false;
  Int value{};
  const auto parsed = std::from_chars(written.data(), written.data() + written.size(), value);
  if (parsed.ec != std::errc() || parsed.ptr != written.data() + written.size() || value > max) return false;
  char again[24];
  const auto r = std::to_chars(again, again + sizeof again, value);
  if (std::string_view(again, static_cast<std::size_t>(r.ptr - again)) != written) return false;
  out = value;
  return true;
}

Result<void, RemoteObjectError> ManifestEntryReader::read_header(SnapshotManifest& header) {
  const bool read = literal("{\"schema\":") && text(header.schema) && literal(",\"snapshotId\":") &&
                    text(header.snapshot_id) && literal(",\"sourceId\":") && text(header.source_id) &&
                    literal(",\"createdAt\":") && text(header.created_at) &&
                    literal(",\"chunkingProfile\":") && text(header.chunking_profile) &&
                    literal(",\"entries\":[");
  if (!read || header.schema != c::kManifestSchema || header.chunking_profile != c::kChunkingProfile ||
      !header_ids_valid(header.snapshot_id, header.source_id, header.created_at)) {
    return invalid();
  }
  return {};
}

bool parse_entry_kind(std::string_view text, ManifestEntryKind& kind) {
  if (text == "file") {
    kind = ManifestEntryKind::File;
  } else if (text == "directory") {
    kind = ManifestEntryKind::Directory;
  } else {
    return false;
  }
  return true;
}

bool ManifestEntryReader::entry(ManifestEntry& e) {
  if (!literal("{\"relativePath\":") || !text(e.relative_path) || !literal(",\"kind\":") || !text(scratch_)) {
    return false;
  }
  if (!parse_entry_kind(scratch_, e.kind)) return false;
  if (!literal(",\"plaintextLength\":") ||
      !number(std::numeric_limits<std::uint64_t>::max(), e.plaintext_length) ||
      !literal(",\"modifiedUnixNanos\":") ||
      !number(std::numeric_limits<std::int64_t>::max(), e.modified_unix_nanos) || !literal(",\"unixMode\":")) {
    return false;
  }
  if (fill() && *at_ == 'n') {
    if (!literal("null")) return false;
    e.unix_mode.reset();
  } else {
    std::uint32_t mode = 0;
    if (!number(std::numeric_limits<std::uint32_t>::max(), mode)) return false;
    e.unix_mode = mode;
  }
  if (!literal(",\"chunks\":[")) return false;
  e.chunks.clear();
  if (fill() && *at_ == ']') {
    ++at_;
    return byte('}');
  }
  while (true) {
    ManifestChunk& chunk = e.chunks.emplace_back();
    if (!literal("{\"contentId\":") || !text(scratch_) || !hex::is_lower(scratch_, 64)) return false;
    auto id = ContentId::parse(scratch_);
    if (!id) return false;
    chunk.content_id = *id;
    if (!literal(",\"plaintextLength\":") ||
        !number(std::numeric_limits<std::uint32_t>::max(), chunk.plaintext_length) || !byte('}')) {
      return false;
    }
    if (byte(',')) continue;
    return byte(']') && byte('}');
  }
}

Result<bool, RemoteObjectError> ManifestEntryReader::next(ManifestEntry& e) {
  if (done_) return false;
  // The first entry, or the end of an empty list; then a comma before each
  // further entry, or the end of the list.
  const bool more = first_ ? !(fill() && *at_ == ']') : byte(',');
  first_ = false;
  if (!more) {
    // The list, the record and the bytes all end here.
    if (!byte(']') || !byte('}') || fill()) return err(RemoteObjectError::invalid_manifest());
    done_ = true;
    return false;
  }
  if (!entry(e) || count_ == c::kMaxManifestEntries) return err(RemoteObjectError::invalid_manifest());
  if (auto ok = e.validate(); !ok) return err(ok.error());
  // Strictly ascending; and, as in the whole record's rules, nothing below
  // a file: the files that are a text prefix of this path are a stack.
  const std::string_view path = e.relative_path;
  if (count_ > 0 && !path_less(previous_, path)) return err(RemoteObjectError::invalid_manifest());
  while (!files_above_.empty() && !path.starts_with(files_above_.back())) files_above_.pop_back();
  if (!files_above_.empty() && path.size() > files_above_.back().size() &&
      path[files_above_.back().size()] == '/') {
    return err(RemoteObjectError::invalid_manifest());
  }
  if (e.kind != ManifestEntryKind::Directory) files_above_.emplace_back(path);
  previous_.assign(path);
  ++count_;
  return true;
}

Result<SnapshotManifest, RemoteObjectError> read_canonical_manifest(std::string_view bytes) {
  bool given = false;
  ManifestEntryReader reader([&]() -> std::optional<std::span<const std::uint8_t>> {
    if (given) return std::nullopt;
    given = true;
    return std::span(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
  });
  SnapshotManifest manifest;
  if (auto header = reader.read_header(manifest); !header) return err(header.error());
  while (true) {
    ManifestEntry entry;
    auto more = reader.next(entry);
    if (!more) return err(more.error());
    if (!*more) break;
    manifest.entries.push_back(std::move(entry));
  }
  return manifest;
}

}  // namespace vyr::repository
