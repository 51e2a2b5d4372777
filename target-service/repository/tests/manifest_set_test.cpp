// Opening the manifest set of a commit, segmented or not, over objects that
// the agent-side writer produced.
#include <gtest/gtest.h>

#include <functional>
#include <map>

#include "support.hpp"
#include "vyr/agent_writer/recovery_point.hpp"
#include "vyr/repository/manifest_set.hpp"

namespace vyr::repository {
namespace {

namespace aw = agent_writer;
using OK = RemoteObjectError::Kind;
using RK = RemoteRepositoryError::Kind;

// Distinct numbered lines make the content predictable in length: 20 lines give 10 × 7 + 10 × 8 =
// 150 bytes.
std::string text_block(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "line " + std::to_string(i) + "\n";
  return s;
}

// Each test builds its point from this one description and varies only the segment size: 0 yields
// a single whole manifest, a positive size yields an index plus segments of the manifest's bytes.
aw::PointSpec spec(std::size_t segment_size) {
  aw::PointSpec s;
  s.snapshot_id = "snap-7";
  s.source_id = "home";
  s.created_at = "2026-05-06T07:08:09+02:00";
  s.segment_size = segment_size;
  // text_block(40'000) is 428,890 bytes, so a.bin splits into 262,144 and 166,746 bytes, while the
  // 150-byte text stays below one chunk.
  s.chunk_size = 262'144;
  // These are not in path order: a.bin comes third here, yet WholeManifest expects it first in the
  // opened manifest. DuplicateEntryPathsAreRefused relies on entry 0 existing, and the "entry
  // count" case relies on there being four entries.
  s.entries = {
      {"b/\xe6\x97\xa5\xe6\x9c\xac.txt", false, text_block(20), 0644, 17},
      {"b", true, "", 0755, 16},
      {"a.bin", false, text_block(40'000), std::nullopt, -5},  // two chunks
      {"c", false, "", 0600, 0},
  };
  return s;
}

// The fixture stands in for a repository: open() files a point's objects in a map, decodes the
// root itself and passes the rest through reader(). Both files and reads persist between calls
// within one test, so a test that opens several points has to clear whichever of them it depends
// on.
class ManifestSetTest : public ::testing::Test {
 protected:
  aw::AgentKeys writer = testing::writer_keys();
  RepositoryKeys keys = testing::reader_keys();
  std::map<std::string, std::string> files;  // the repository's object files
  std::vector<std::string> reads;            // identifiers read, in order

  // The identifier is recorded before the lookup, so a request for an absent object also shows up
  // in reads. The lambda captures this and must not outlive the fixture.
  ObjectBytesReader reader() {
    return [this](std::string_view id) -> Result<std::string, RemoteRepositoryError> {
      reads.emplace_back(id);
      const auto it = files.find(std::string(id));
      if (it == files.end()) return err(RemoteRepositoryError::missing_object(std::string(id)));
      return it->second;
    };
  }

  Result<OpenedManifestSet, ManifestSetError> open(const aw::RecoveryPoint& p, std::vector<std::string> ids = {}) {
    // insert() keeps an entry whose identifier is already present. A test that reopens a point
    // with changed bytes under the same identifier must call files.clear() first, or the earlier
    // bytes are used.
    files.insert(p.objects.begin(), p.objects.end());
    // An empty list stands for every object of the point, so a commit that names no objects cannot
    // be expressed through this helper.
    if (ids.empty()) ids = p.object_ids;
    // The root is taken straight from the map, not through reader(), so it does not appear in
    // reads.
    auto root = ProtectedObject::decode(files.at(p.manifest_id));
    EXPECT_TRUE(root.ok());
    return open_manifest_set(keys, *root, ids, reader());
  }

  // Re-seals the index of a segmented point after a change.
  void reseal_index(aw::RecoveryPoint& p, const std::function<void(aw::IndexRecord&)>& change) {
    aw::IndexRecord x;
    x.snapshot_id = p.manifest.snapshot_id;
    x.source_id = p.manifest.source_id;
    x.created_at = p.manifest.created_at;
    x.total_entries = p.manifest.entries.size();
    x.total_canonical_length = p.manifest_bytes.size();
    x.canonical_sha256 = aw::sha256_hex(p.manifest_bytes);
    for (const std::string& id : p.segment_ids) {
      aw::Bytes32 b{};
      // The point holds segment identifiers as hex text, whereas the index record wants the 32 raw
      // bytes.
      const auto bytes = testing::unhex(id);
      std::copy(bytes.begin(), bytes.end(), b.begin());
      x.segment_ids.push_back(b);
    }
    // The change comes after the record is filled with true values and before it is sealed. The
    // altered index therefore still authenticates under its own identifier, and only its
    // disagreement with the segments or the joined manifest is left to find.
    change(x);
    const std::string json = aw::index_json(x);
    aw::SealOptions o;
    o.kind = aw::kManifest;
    o.label = aw::IdLabel::ManifestIndex;
    p.objects.erase(p.manifest_id);
    // The identifier is derived from the index text, so a changed index gets a new one. The old
    // object is erased first, and the object list is then rebuilt from the map, which also picks
    // up objects a test has added.
    p.manifest_id = vyr::hex::encode(aw::content_id(writer, aw::IdLabel::ManifestIndex, json));
    p.objects[p.manifest_id] = aw::seal_object(writer, json, o);
    p.object_ids.clear();
    for (const auto& [id, f] : p.objects) p.object_ids.push_back(id);
  }
};

// Returns the kind only when the error came from the object layer. Otherwise it returns
// KeyDerivation, which no test here expects, so the caller's comparison fails too instead of
// std::get throwing.
OK object_kind(const Result<OpenedManifestSet, ManifestSetError>& r) {
  EXPECT_FALSE(r.ok());
  if (r.ok() || !std::holds_alternative<RemoteObjectError>(r.error())) return OK::KeyDerivation;
  return std::get<RemoteObjectError>(r.error()).kind();
}

// The counterpart of object_kind for errors of the repository layer, with Io as the kind that no
// test here expects.
RK repository_kind(const Result<OpenedManifestSet, ManifestSetError>& r) {
  EXPECT_FALSE(r.ok());
  if (r.ok() || !std::holds_alternative<RemoteRepositoryError>(r.error())) return RK::Io;
  return std::get<RemoteRepositoryError>(r.error()).kind();
}

TEST_F(ManifestSetTest, WholeManifest) {
  const aw::RecoveryPoint p = aw::build_recovery_point(writer, spec(0));
  auto set = open(p);
  ASSERT_TRUE(set.ok());
  EXPECT_FALSE(set->segmented);
  ASSERT_EQ(set->manifest_object_ids.size(), 1u);
  EXPECT_EQ(set->manifest_object_ids[0].to_text(), p.manifest_id);
  EXPECT_TRUE(set->segment_ids.empty());
  // The root was already decoded by open(), and a whole manifest needs no further object.
  EXPECT_TRUE(reads.empty());
  const SnapshotManifest m = std::move(*set).into_manifest();
  ASSERT_EQ(m.entries.size(), 4u);
  EXPECT_EQ(m.entries[0].relative_path, "a.bin");
  EXPECT_EQ(m.entries[0].chunks.size(), 2u);
  EXPECT_EQ(*m.canonical_bytes(), p.manifest_bytes);
}

TEST_F(ManifestSetTest, SegmentedManifestCutAtEveryByte) {
  // One-byte segments cut inside every string and every multi-byte character.
  for (const std::size_t size : {std::size_t{1}, std::size_t{7}, std::size_t{100'000}}) {
    SCOPED_TRACE(size);
    const aw::RecoveryPoint p = aw::build_recovery_point(writer, spec(size));
    reads.clear();
    auto set = open(p);
    ASSERT_TRUE(set.ok());
    EXPECT_TRUE(set->segmented);
    EXPECT_EQ(set->manifest_object_ids[0].to_text(), p.manifest_id);
    ASSERT_EQ(set->segment_ids.size(), p.segment_ids.size());
    for (std::size_t i = 0; i < p.segment_ids.size(); ++i) EXPECT_EQ(set->segment_ids[i].to_text(), p.segment_ids[i]);
    // Equality covers order and repeats. With one-byte segments the same byte yields the same
    // identifier many times over, and each occurrence is expected to be read again.
    EXPECT_EQ(reads, p.segment_ids);
    EXPECT_EQ(*set->manifest.canonical_bytes(), p.manifest_bytes);
  }
}

TEST_F(ManifestSetTest, EmptyAndRepeatedSegmentsJoin) {
  aw::RecoveryPoint p = aw::build_recovery_point(writer, spec(200));
  const std::string empty = aw::seal_object(writer, "");
  const std::string empty_id = vyr::hex::encode(aw::content_id(writer, aw::IdLabel::Chunk, ""));
  p.objects[empty_id] = empty;
  // The same identifier goes in at position 1 and again at the end. The index is then re-sealed
  // with no other change so that it lists both, and the opened set must keep the two occurrences
  // rather than merge them.
  p.segment_ids.insert(p.segment_ids.begin() + 1, empty_id);
  p.segment_ids.push_back(empty_id);
  reseal_index(p, [](aw::IndexRecord&) {});
  auto set = open(p);
  ASSERT_TRUE(set.ok());
  EXPECT_EQ(set->segment_ids.size(), p.segment_ids.size());
}

TEST_F(ManifestSetTest, SegmentNotInCommitIsRefusedBeforeItIsRead) {
  const aw::RecoveryPoint p = aw::build_recovery_point(writer, spec(64));
  std::vector<std::string> ids = p.object_ids;
  // Only the commit's list loses the third segment; its file stays in the map. The refusal
  // therefore comes from the list, and the two recorded reads show that membership is checked
  // segment by segment as reading proceeds.
  ids.erase(std::find(ids.begin(), ids.end(), p.segment_ids[2]));
  EXPECT_EQ(repository_kind(open(p, ids)), RK::InvalidCommit);
  EXPECT_EQ(reads, std::vector<std::string>(p.segment_ids.begin(), p.segment_ids.begin() + 2));
}

TEST_F(ManifestSetTest, SegmentFileFaults) {
  const aw::RecoveryPoint p = aw::build_recovery_point(writer, spec(64));
  const std::string& victim = p.segment_ids[1];

  // Damages a fresh copy of the point's objects but leaves object_ids alone, so the victim is
  // still named by the commit. That is why an erased file gives MissingObject and not
  // InvalidCommit. Clearing files first keeps one case's bytes out of the next.
  auto with = [&](const std::function<void(std::map<std::string, std::string>&)>& damage) {
    files.clear();
    aw::RecoveryPoint copy = p;
    damage(copy.objects);
    return open(copy);
  };
  // Absent: the store's own error passes unchanged.
  auto missing = with([&](auto& o) { o.erase(victim); });
  EXPECT_EQ(repository_kind(missing), RK::MissingObject);
  // Not an object file: wrapped with the decoder's kind.
  auto garbage = with([&](auto& o) { o[victim] = "VYROBJ01"; });
  ASSERT_EQ(repository_kind(garbage), RK::Object);
  EXPECT_EQ(std::get<RemoteRepositoryError>(garbage.error()).message(),
            "remote object validation failed: the protected object envelope is invalid");
  // Another valid chunk filed under the segment's name.
  auto other = with([&](auto& o) { o[victim] = aw::seal_object(writer, "other"); });
  // The substitute is authentic in itself, but its identifier is not the one the index names, so
  // the answer is an object error and not a read failure.
  EXPECT_EQ(object_kind(other), OK::InvalidManifest);
  // A damaged segment.
  auto flipped = with([&](auto& o) { o[victim] = aw::flip_byte(o[victim], o[victim].size() - 3); });
  EXPECT_EQ(object_kind(flipped), OK::Authentication);
  // A segment sealed as a manifest object.
  auto wrong_kind = with([&](auto& o) { o[victim] = aw::set_byte(o[victim], 9, 2); });
  EXPECT_EQ(object_kind(wrong_kind), OK::InvalidEnvelope);
}

TEST_F(ManifestSetTest, ALaterSegmentsFailureComesBeforeAFaultOfTheBytes) {
  // The fault is in the first segment, read before the last goes missing:
  // the segment's own failure is the answer, as when every segment is read
  // before the bytes are.
  aw::PointSpec s = spec(64);
  s.manifest_fault = aw::JsonFault::SpaceAfterColon;
  aw::RecoveryPoint p = aw::build_recovery_point(writer, s);
  EXPECT_EQ(object_kind(open(p)), OK::InvalidManifest);
  // Without this the last segment would remain in the map from the first open, and erasing it from
  // the point would have no effect.
  files.clear();
  p.objects.erase(p.segment_ids.back());
  EXPECT_EQ(repository_kind(open(p)), RK::MissingObject);
}

TEST_F(ManifestSetTest, IndexMustAgreeWithTheJoinedManifest) {
  using Change = std::function<void(aw::IndexRecord&)>;
  // Each case alters one fact of an otherwise true index. Several keep the field's form intact,
  // such as a digest with one hex digit exchanged or "homf" for "home", so it is the comparison
  // that must catch them. The true entry count is 4.
  const std::pair<const char*, Change> cases[] = {
      {"one byte short of the join", [](auto& x) { x.total_canonical_length -= 1; }},
      {"one byte more than the join", [](auto& x) { x.total_canonical_length += 1; }},
      {"digest", [](auto& x) { x.canonical_sha256[5] = x.canonical_sha256[5] == '0' ? '1' : '0'; }},
      {"created at off by one character", [](auto& x) { x.created_at = "2026-05-06T07:08:09+02:01"; }},
      {"snapshot id", [](auto& x) { x.snapshot_id = "snap-8"; }},
      {"source id", [](auto& x) { x.source_id = "homf"; }},
      {"entry count", [](auto& x) { x.total_entries = 5; }},
      {"segments out of order", [](auto& x) { std::swap(x.segment_ids[0], x.segment_ids[1]); }},
      {"a segment left out", [](auto& x) { x.segment_ids.pop_back(); }},
  };
  for (const auto& [name, change] : cases) {
    SCOPED_TRACE(name);
    // Built anew for each case, because reseal_index modifies the point and the changes would
    // otherwise add up.
    aw::RecoveryPoint p = aw::build_recovery_point(writer, spec(300));
    reseal_index(p, change);
    files.clear();
    EXPECT_EQ(object_kind(open(p)), OK::InvalidManifest);
  }
}

TEST_F(ManifestSetTest, JoinedBytesMustBeCanonical) {
  for (const auto fault : {aw::JsonFault::SpaceAfterColon, aw::JsonFault::OmittedUnixMode,
                           aw::JsonFault::DuplicateKey, aw::JsonFault::TrailingNewline}) {
    aw::PointSpec s = spec(128);
    s.manifest_fault = fault;
    files.clear();
    EXPECT_EQ(object_kind(open(aw::build_recovery_point(writer, s))), OK::InvalidManifest);
  }
}

TEST_F(ManifestSetTest, DuplicateEntryPathsAreRefused) {
  // Covers both forms: 0 puts the repeated path in a whole manifest, 90 in one joined from
  // segments.
  for (const std::size_t segment_size : {std::size_t{0}, std::size_t{90}}) {
    aw::PointSpec s = spec(segment_size);
    s.entries.push_back(s.entries[0]);
    files.clear();
    EXPECT_EQ(object_kind(open(aw::build_recovery_point(writer, s))), OK::InvalidManifest);
  }
}

TEST_F(ManifestSetTest, RootFailuresAreObjectErrors) {
  aw::RecoveryPoint p = aw::build_recovery_point(writer, spec(0));
  // The flipped root still passes the decode in open(), so the failure arises inside
  // open_manifest_set, when the object is authenticated.
  p.objects[p.manifest_id] = aw::flip_byte(p.objects[p.manifest_id], 100);
  EXPECT_EQ(object_kind(open(p)), OK::Authentication);
}

}  // namespace
}  // namespace vyr::repository
