// Manifest and index records: the rules, the canonical form, and opening a
// root object. Bytes come from the agent-side writer.
#include <gtest/gtest.h>

#include <functional>

#include "support.hpp"
#include "vyr/agent_writer/manifest_writer.hpp"
#include "vyr/repository/manifest.hpp"
#include "vyr/repository/manifest_root.hpp"

namespace vyr::repository {
namespace {

namespace aw = agent_writer;
using K = RemoteObjectError::Kind;

ContentId id_of(int n) {
  ContentId id;
  id.bytes.fill(static_cast<std::uint8_t>(n));
  return id;
}

ManifestEntry file(std::string path, std::vector<std::uint32_t> chunk_lengths) {
  ManifestEntry e;
  e.relative_path = std::move(path);
  e.unix_mode = 0644;
  for (std::size_t i = 0; i < chunk_lengths.size(); ++i) {
    e.chunks.push_back({id_of(static_cast<int>(i)), chunk_lengths[i]});
    e.plaintext_length += chunk_lengths[i];
  }
  return e;
}

ManifestEntry directory(std::string path) {
  ManifestEntry e;
  e.relative_path = std::move(path);
  e.kind = ManifestEntryKind::Directory;
  return e;
}

SnapshotManifest manifest(std::vector<ManifestEntry> entries = {}) {
  SnapshotManifest m;
  m.schema = "vyr.snapshot-manifest.v1";
  m.snapshot_id = "snap-1";
  m.source_id = "src_1";
  m.created_at = "2026-03-04T05:06:07Z";
  m.chunking_profile = "fastcdc-v2020-vyr-1m-v1";
  m.entries = std::move(entries);
  return m;
}

SnapshotManifestIndex index_record() {
  SnapshotManifestIndex x;
  x.schema = "vyr.snapshot-manifest-index.v1";
  x.snapshot_id = "snap-1";
  x.source_id = "src_1";
  x.created_at = "2026-03-04T05:06:07Z";
  x.chunking_profile = "fastcdc-v2020-vyr-1m-v1";
  x.total_entries = 3;
  x.total_canonical_length = 1000;
  x.canonical_sha256 = std::string(64, 'e');
  x.segment_ids = {id_of(1), id_of(1)};  // repeats are allowed
  return x;
}

bool valid(const ManifestEntry& e) { return e.validate().ok(); }

TEST(ManifestEntryTest, PathRules) {
  const std::pair<std::string, bool> paths[] = {
      {"a", true},
      {"a/b/c.txt", true},
      {"r\xc3\xa9sum\xc3\xa9 \"x\"", true},
      {".hidden", true},
      {"a..b", true},
      {std::string(4096, 'p'), true},
      {std::string(4097, 'p'), false},
      {"", false},
      {"/a", false},
      {"a/", false},
      {"a//b", false},
      {"./a", false},
      {"a/./b", false},
      {"a/../b", false},
      {"..", false},
      {".", false},
      {"a\\b", false},
      {"a\nb", false},
      {std::string("a\0b", 3), false},
      {"a\x7f", false},
  };
  for (const auto& [path, ok] : paths) {
    EXPECT_EQ(valid(directory(path)), ok) << path;
    EXPECT_EQ(valid(file(path, {10})), ok) << path;
  }
}

TEST(ManifestEntryTest, LengthAndChunkRules) {
  auto with = [](ManifestEntry e, const std::function<void(ManifestEntry&)>& f) {
    f(e);
    return e;
  };
  const std::pair<const char*, std::pair<ManifestEntry, bool>> cases[] = {
      {"600000 in 262144+262144+75712", {file("f", {262'144, 262'144, 75'712}), true}},
      {"100000 then 500000", {file("f", {100'000, 500'000}), false}},
      {"one chunk of 4 MiB", {file("f", {4'194'304}), true}},
      {"one chunk of 4 MiB + 1", {file("f", {4'194'305}), false}},
      {"short single chunk", {file("f", {1}), true}},
      {"chunk of length 0", {with(file("f", {10}), [](auto& e) { e.chunks[0].plaintext_length = 0; }), false}},
      {"empty file", {file("f", {}), true}},
      {"empty file with a chunk", {with(file("f", {}), [](auto& e) { e.chunks.push_back({id_of(1), 1}); }), false}},
      {"file without chunks", {with(file("f", {}), [](auto& e) { e.plaintext_length = 5; }), false}},
      {"sum below length", {with(file("f", {10}), [](auto& e) { e.plaintext_length = 11; }), false}},
      {"sum above length", {with(file("f", {10}), [](auto& e) { e.plaintext_length = 9; }), false}},
      {"directory with length 1", {with(directory("d"), [](auto& e) { e.plaintext_length = 1; }), false}},
      {"directory with a chunk", {with(directory("d"), [](auto& e) { e.chunks.push_back({id_of(1), 1}); }), false}},
      {"mode 4095", {with(file("f", {1}), [](auto& e) { e.unix_mode = 4095; }), true}},
      {"mode 4096", {with(file("f", {1}), [](auto& e) { e.unix_mode = 4096; }), false}},
      {"no mode", {with(file("f", {1}), [](auto& e) { e.unix_mode.reset(); }), true}},
  };
  for (const auto& [name, c] : cases) {
    EXPECT_EQ(valid(c.first), c.second) << name;
    if (!c.second) {
      EXPECT_EQ(c.first.validate().error().kind(), K::InvalidManifest) << name;
    }
  }
}

TEST(SnapshotManifestTest, HeaderRulesAndOrder) {
  EXPECT_TRUE(manifest().validate().ok());
  EXPECT_TRUE(manifest({directory("a"), file("a/b", {3}), file("a0", {4})}).validate().ok());
  EXPECT_FALSE(manifest({file("a/b", {3}), directory("a")}).validate().ok());
  EXPECT_FALSE(manifest({file("a", {3}), file("a", {3})}).validate().ok());
  EXPECT_TRUE(manifest({file("a\x7e", {1}), file("a\xc3\xa9", {1})}).validate().ok());  // unsigned bytes

  // Nothing may lie below a file (such a point could never be restored);
  // parents may stay implicit.
  struct Nesting {
    std::vector<ManifestEntry> entries;
    bool valid;
  };
  const Nesting nesting[] = {
      {{file("f", {1}), file("f/g", {1})}, false},
      {{file("f", {1}), directory("f/g")}, false},
      {{file("f", {1}), file("f!x", {1}), file("f/g", {1})}, false},  // "!" sorts before "/"
      {{file("f", {1}), directory("f!x"), file("f!x/y", {1}), file("f/g/h", {1})}, false},
      {{file("f!x", {1}), file("f!x/y", {1})}, false},
      {{directory("f"), file("f/g", {1}), file("f/g0", {1})}, true},
      {{file("f", {1}), file("f!x", {1}), file("f0/g", {1}), file("fg", {1})}, true},
      {{file("x/y/z", {1})}, true},
      {{directory("x"), file("x/y", {1}), directory("x/z"), file("x/z/w", {1})}, true},
  };
  for (std::size_t i = 0; i < std::size(nesting); ++i) {
    EXPECT_EQ(manifest(nesting[i].entries).validate().ok(), nesting[i].valid) << "case " << i;
  }

  using Change = std::function<void(SnapshotManifest&)>;
  const std::pair<const char*, Change> bad[] = {
      {"schema", [](auto& m) { m.schema = "vyr.snapshot-manifest.v2"; }},
      {"profile", [](auto& m) { m.chunking_profile = "fastcdc"; }},
      {"snapshot id of 129", [](auto& m) { m.snapshot_id = std::string(129, 's'); }},
      {"snapshot id with /", [](auto& m) { m.snapshot_id = "a/b"; }},
      {"snapshot id with space", [](auto& m) { m.snapshot_id = "a b"; }},
      {"empty snapshot id", [](auto& m) { m.snapshot_id = ""; }},
      {"source id with non-ASCII", [](auto& m) { m.source_id = "s\xc3\xa9"; }},
      {"created at not a time", [](auto& m) { m.created_at = "2026-13-01T00:00:00Z"; }},
      {"created at without offset", [](auto& m) { m.created_at = "2026-01-01T00:00:00"; }},
      {"created at of 65 bytes", [](auto& m) { m.created_at = "2026-01-01T00:00:00." + std::string(44, '1') + "Z"; }},
  };
  for (const auto& [name, change] : bad) {
    SnapshotManifest m = manifest();
    change(m);
    EXPECT_EQ(m.validate().error().kind(), K::InvalidManifest) << name;
    EXPECT_EQ(m.canonical_bytes().error().kind(), K::InvalidManifest) << name;
  }
  SnapshotManifest ok = manifest();
  ok.snapshot_id = std::string(128, 'x');
  ok.source_id = "A-z.0:9_";
  ok.created_at = "2026-01-01t00:00:00.123456789-07:30";
  EXPECT_TRUE(ok.validate().ok());
}

TEST(SnapshotManifestIndexTest, Rules) {
  EXPECT_TRUE(index_record().validate().ok());
  using Change = std::function<void(SnapshotManifestIndex&)>;
  const std::pair<const char*, Change> bad[] = {
      {"schema", [](auto& x) { x.schema = "vyr.snapshot-manifest.v1"; }},
      {"profile", [](auto& x) { x.chunking_profile = ""; }},
      {"no segments", [](auto& x) { x.segment_ids.clear(); }},
      {"entries over 1000000", [](auto& x) { x.total_entries = 1'000'001; }},
      {"length 0", [](auto& x) { x.total_canonical_length = 0; }},
      {"length 1 GiB + 1", [](auto& x) { x.total_canonical_length = 1'073'741'825; }},
      {"uppercase digest", [](auto& x) { x.canonical_sha256 = std::string(64, 'E'); }},
      {"short digest", [](auto& x) { x.canonical_sha256 = std::string(63, 'e'); }},
      {"snapshot id", [](auto& x) { x.snapshot_id = "a b"; }},
      {"created at", [](auto& x) { x.created_at = "yesterday"; }},
  };
  for (const auto& [name, change] : bad) {
    SnapshotManifestIndex x = index_record();
    change(x);
    EXPECT_EQ(x.validate().error().kind(), K::InvalidManifest) << name;
  }
  SnapshotManifestIndex edge = index_record();
  edge.total_canonical_length = 1'073'741'824;
  edge.total_entries = 1'000'000;
  EXPECT_TRUE(edge.validate().ok());
}

aw::ManifestRecord writer_manifest() {
  aw::ManifestRecord m;
  m.snapshot_id = "snap-1";
  m.source_id = "src_1";
  m.created_at = "2026-03-04T05:06:07Z";
  aw::EntryRecord d;
  d.path = "docs";
  d.directory = true;
  d.mode = 0755;
  aw::EntryRecord f;
  f.path = "docs/\"quoted\" r\xc3\xa9sum\xc3\xa9.txt";
  f.length = 300'000;
  f.modified_unix_nanos = -1;
  f.chunks = {{aw::Bytes32{0xab}, 262'144}, {aw::Bytes32{0xcd}, 37'856}};
  aw::EntryRecord e;
  e.path = "empty";
  e.modified_unix_nanos = INT64_MIN;
  m.entries = {d, f, e};
  return m;
}

TEST(ManifestReadingTest, CanonicalBytesRoundTrip) {
  const std::string bytes = aw::manifest_json(writer_manifest());
  auto m = read_canonical_manifest(bytes);
  ASSERT_TRUE(m.ok()) << m.error();
  ASSERT_EQ(m->entries.size(), 3u);
  EXPECT_EQ(m->entries[1].relative_path, "docs/\"quoted\" r\xc3\xa9sum\xc3\xa9.txt");
  EXPECT_EQ(m->entries[1].chunks[1].plaintext_length, 37'856u);
  EXPECT_EQ(m->entries[1].modified_unix_nanos, -1);
  EXPECT_EQ(m->entries[2].modified_unix_nanos, INT64_MIN);
  EXPECT_EQ(m->entries[0].unix_mode, 0755u);
  EXPECT_FALSE(m->entries[2].unix_mode.has_value());
  EXPECT_EQ(*m->canonical_bytes(), bytes);

  aw::ManifestRecord empty = writer_manifest();
  empty.entries.clear();
  EXPECT_TRUE(read_canonical_manifest(aw::manifest_json(empty)).ok());
}

TEST(ManifestReadingTest, NonCanonicalFormsAreRefused) {
  const std::pair<aw::JsonFault, bool> faults[] = {
      // fault, still parses as a record
      {aw::JsonFault::SpaceAfterColon, true},
      {aw::JsonFault::ReorderedMembers, true},
      {aw::JsonFault::OmittedUnixMode, true},
      {aw::JsonFault::UppercaseContentId, true},
      {aw::JsonFault::EscapedPathCharacter, true},
      {aw::JsonFault::TrailingNewline, true},
      {aw::JsonFault::DuplicateKey, false},
  };
  for (const auto& [fault, parses] : faults) {
    SCOPED_TRACE(static_cast<int>(fault));
    const std::string bytes = aw::manifest_json(writer_manifest(), fault);
    EXPECT_EQ(parse_snapshot_manifest(bytes).ok(), parses);
    EXPECT_EQ(read_canonical_manifest(bytes).error().kind(), K::InvalidManifest);
  }
  aw::IndexRecord x;
  x.snapshot_id = "s";
  x.source_id = "s";
  x.created_at = "2026-01-01T00:00:00Z";
  x.total_entries = 1;
  x.total_canonical_length = 10;
  x.canonical_sha256 = std::string(64, '0');
  x.segment_ids = {aw::Bytes32{0xab}};
  EXPECT_TRUE(read_canonical_manifest_index(aw::index_json(x)).ok());
  for (const auto fault : {aw::JsonFault::SpaceAfterColon, aw::JsonFault::ReorderedMembers,
                           aw::JsonFault::UppercaseContentId, aw::JsonFault::DuplicateKey}) {
    EXPECT_EQ(read_canonical_manifest_index(aw::index_json(x, fault)).error().kind(), K::InvalidManifest);
  }
}

TEST(ManifestReadingTest, ShapeAndTypeFaults) {
  const std::string good = aw::manifest_json(writer_manifest());
  auto replaced = [&](std::string_view from, std::string_view to) {
    std::string s = good;
    const auto at = s.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    return s.replace(at, from.size(), to);
  };
  const std::string cases[] = {
      "",
      "[]",
      "{}",
      "\xef\xbb\xbf" + good,
      good + "{}",
      replaced("\"schema\"", "\"Schema\""),
      replaced("{\"schema\"", "{\"extra\":1,\"schema\""),
      replaced("\"plaintextLength\":0", "\"plaintextLength\":\"0\""),
      replaced("\"plaintextLength\":0", "\"plaintextLength\":0.0"),
      replaced("\"plaintextLength\":0", "\"plaintextLength\":-1"),
      replaced("\"plaintextLength\":0", "\"plaintextLength\":null"),
      replaced("\"modifiedUnixNanos\":-1", "\"modifiedUnixNanos\":1e3"),
      replaced("\"modifiedUnixNanos\":-1", "\"modifiedUnixNanos\":9223372036854775808"),
      replaced("\"modifiedUnixNanos\":-1", "\"modifiedUnixNanos\":-0"),
      replaced("\"unixMode\":493", "\"unixMode\":4294967296"),
      replaced("\"unixMode\":493", "\"unixMode\":\"493\""),
      replaced("\"kind\":\"directory\"", "\"kind\":\"Directory\""),
      replaced("\"kind\":\"directory\"", "\"kind\":\"symlink\""),
      replaced("\"plaintextLength\":37856", "\"plaintextLength\":4294967296"),
      replaced("\"chunks\":[]", "\"chunks\":{}"),
      replaced("\"entries\":[", "\"entries\":[7,"),
      replaced("\"contentId\":\"ab", "\"contentId\":\"zz"),
      replaced("\"contentId\":\"ab", "\"contentId\":\"abab"),
      replaced("\"docs\"", "\"do\xff\""),
  };
  for (const std::string& bytes : cases) {
    EXPECT_EQ(read_canonical_manifest(bytes).error().kind(), K::InvalidManifest) << bytes.substr(0, 200);
  }
}

class ManifestRootTest : public ::testing::Test {
 protected:
  aw::AgentKeys writer = testing::writer_keys();
  RepositoryKeys keys = testing::reader_keys();

  Result<OpenedManifestRoot, RemoteObjectError> open(const std::string& content, aw::SealOptions o) {
    auto object = ProtectedObject::decode(aw::seal_object(writer, content, o));
    if (!object) return err(object.error());
    return open_manifest_root(keys, *object);
  }
  static aw::SealOptions as(aw::IdLabel label) {
    aw::SealOptions o;
    o.kind = aw::kManifest;
    o.label = label;
    o.compress = true;
    return o;
  }
};

TEST_F(ManifestRootTest, OpensManifestsAndIndexesByTheirLabel) {
  const std::string m = aw::manifest_json(writer_manifest());
  auto root = open(m, as(aw::IdLabel::Manifest));
  ASSERT_TRUE(root.ok()) << root.error();
  ASSERT_TRUE(std::holds_alternative<SnapshotManifest>(*root));
  EXPECT_EQ(std::get<SnapshotManifest>(*root).entries.size(), 3u);

  SnapshotManifestIndex x = index_record();
  const std::string index_bytes = *x.canonical_bytes();
  auto index = open(index_bytes, as(aw::IdLabel::ManifestIndex));
  ASSERT_TRUE(index.ok()) << index.error();
  ASSERT_TRUE(std::holds_alternative<SnapshotManifestIndex>(*index));
  EXPECT_EQ(std::get<SnapshotManifestIndex>(*index), x);

  // A manifest under the index label parses as no index: invalid. Under the
  // chunk label it matches neither label.
  EXPECT_EQ(open(m, as(aw::IdLabel::ManifestIndex)).error().kind(), K::InvalidManifest);
  EXPECT_EQ(open(m, as(aw::IdLabel::Chunk)).error().kind(), K::Authentication);
  // A chunk object is not a root.
  aw::SealOptions chunk;
  EXPECT_EQ(open(m, chunk).error().kind(), K::InvalidEnvelope);
  // Non-canonical bytes that authenticate are still refused.
  EXPECT_EQ(open(aw::manifest_json(writer_manifest(), aw::JsonFault::OmittedUnixMode), as(aw::IdLabel::Manifest))
                .error()
                .kind(),
            K::InvalidManifest);
  // A tampered manifest object fails before parsing.
  auto object = ProtectedObject::decode(aw::flip_byte(aw::seal_object(writer, m, as(aw::IdLabel::Manifest)), 80));
  ASSERT_TRUE(object.ok());
  EXPECT_EQ(open_manifest_root(keys, *object).error().kind(), K::Authentication);
}

}  // namespace
}  // namespace vyr::repository
