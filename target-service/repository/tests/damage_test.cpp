// A repository damaged on purpose: every fault fails verification with its
// sentence, and neither a publication nor a restore ever hands out a wrong
// byte.
#include <algorithm>
#include <functional>
#include <optional>
#include <set>

#include "store_fixture.hpp"
#include "vyr/common/json.hpp"

namespace vyr::repository {
namespace {

using namespace testing;

// A committed three-file recovery point in a fresh repository.
struct Committed {
  // Gtest's ASSERT macros return from the function and cannot be used in a constructor, so EXPECT
  // records a failure here. big.bin must be long enough for three chunks, since the table of
  // faults reaches its chunks by index 1 and 2.
  Committed() {
    write_file(dir / "source/alpha.txt", random_bytes(5000, 11), 0644);
    write_file(dir / "source/big.bin", random_bytes(600'000, 12), 0600);
    write_file(dir / "source/docs/zeta.txt", random_bytes(2000, 13), 0644);
    entries = read_source_tree(dir / "source");
    point = build_point(entries, "snap-damage");
    auto opened = TargetRepository::open(dir / "repo");
    EXPECT_TRUE(opened.ok());
    repo.emplace(std::move(*opened));
    store_point(*repo, keys, point);
    EXPECT_TRUE(commit_point(*repo, "commit-0001", point).ok());
  }

  // The chunk objects of one source file, in order.
  std::vector<std::string> chunks_of(const std::string& path) const { return testing::chunks_of(point, path); }

  fs::path object_file(const std::string& id) const { return *repo->object_path(id); }
  fs::path commit_file() const { return dir / "repo/commits/commit-0001.json"; }

  // Members are built in this order, so dir and keys are ready when the constructor body uses
  // them. They are destroyed in reverse, so repo goes before dir, the directory it was opened in.
  TempDir dir;
  RepositoryKeys keys = repository_keys();
  std::vector<aw::SourceEntry> entries;
  aw::RecoveryPoint point;
  // Optional because the repository can be opened only inside the constructor body.
  std::optional<TargetRepository> repo;
};

// Each case commits a sound point, damages files on disk, then reads back three ways: verifying,
// restoring the whole point and restoring one entry. The first two must give the same sentence.
TEST(Damage, TableOfFaults) {
  struct Case {
    const char* name;
    std::function<void(Committed&)> damage;
    // Compared with message() alone; the detail is not checked in this test.
    std::string sentence;
  };
  const Case cases[] = {
      {"missing object", [](Committed& f) { fs::remove(f.object_file(f.chunks_of("big.bin")[1])); },
       "remote snapshot references a missing object"},
      {"flipped byte in one chunk",
       [](Committed& f) {
         // Chunk 2 is the third of big.bin, and the stored file must be longer than 100 bytes for
         // the flip to land inside it.
         const fs::path p = f.object_file(f.chunks_of("big.bin")[2]);
         write_file(p, aw::flip_byte(read_file(p), 100));
       },
       "remote object validation failed: content authentication failed"},
      {"truncated commit",
       [](Committed& f) {
         // Half the text is a JSON document without its end, so the commit cannot be parsed.
         const std::string text = read_file(f.commit_file());
         write_file(f.commit_file(), text.substr(0, text.size() / 2));
       },
       "remote repository metadata is invalid"},
      {"commit referencing an unknown object",
       [](Committed& f) {
         // A stored, authentic object that this recovery point does not use.
         auto other = build_point({{"other.txt", false, "other content", 0644, 0}}, "snap-x");
         // Storing the other point's objects makes the added id resolve. The refusal is then about
         // an object the manifest does not use, not about a missing one.
         store_point(*f.repo, f.keys, other);
         auto commit = *f.repo->read_commit("commit-0001");
         commit.object_ids.push_back(other.manifest_id);
         // Sorted again after the append, so that an id out of order cannot be the reason for the
         // refusal.
         std::sort(commit.object_ids.begin(), commit.object_ids.end());
         write_file(f.commit_file(), *serialize_commit(commit));
       },
       "remote snapshot commit is invalid"},
      {"commit missing one of its objects",
       [](Committed& f) {
         auto commit = *f.repo->read_commit("commit-0001");
         // The object stays in the store and the manifest still uses it; only the commit's list
         // lacks it. Erasing keeps the rest in order, so no sort is needed.
         std::erase(commit.object_ids, f.chunks_of("docs/zeta.txt")[0]);
         write_file(f.commit_file(), *serialize_commit(commit));
       },
       "remote snapshot commit is invalid"},
      {"manifest file replaced",
       [](Committed& f) {
         auto other = build_point(f.entries, "snap-damage");  // same content, new nonces
         // The new manifest is well made but lies under the old one's id. The commit was made with
         // the old manifest's SHA-256, so the digest gives the swap away.
         write_file(f.object_file(f.point.manifest_id), other.objects.at(other.manifest_id));
       },
       "remote ciphertext digest does not match"},
  };

  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new repository for each case, so that faults do not add up.
    Committed f;
    c.damage(f);
    auto& repo = f.repo;
    auto& dir = f.dir;
    auto& keys = f.keys;

    auto v = repo->verify_snapshot("commit-0001", keys);
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message(), c.sentence);

    // A restore fails the same way and leaves only right bytes behind.
    const fs::path dest = dir / "restored";
    auto r = repo->restore_snapshot("commit-0001", keys, dest);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message(), c.sentence);
    // The iterator throws if dest does not exist, so a failing restore must still have created the
    // directory, even when the commit itself cannot be read.
    for (const auto& e : fs::recursive_directory_iterator(dest)) {
      EXPECT_EQ(e.path().string().find("vyr-restoring"), std::string::npos) << e.path();
      if (!e.is_regular_file()) continue;
      const auto rel = fs::relative(e.path(), dest);
      // The source tree is not touched by the damage, so it serves as the reference. Files absent
      // from dest are accepted; a file with other bytes is not.
      EXPECT_EQ(read_file(e.path()), read_file(dir / "source" / rel)) << rel;
    }
    // This must fail even where the fault lies outside big.bin, as when the commit lacks the chunk
    // of docs/zeta.txt.
    auto one = repo->restore_snapshot_entry("commit-0001", "big.bin", keys, dir / "one");
    ASSERT_FALSE(one.ok());
    EXPECT_FALSE(fs::exists(dir / "one/big.bin"));
  }
}

// Two faults in one point: verification and restore answer the first in
// manifest order, and the restore leaves exactly the entries before it,
// whatever the number of threads and however they are timed.
TEST(Damage, FirstFaultInManifestOrderWhateverTheWorkers) {
  std::vector<aw::SourceEntry> entries = {{"a", true, "", 0755, 0}};
  for (int i = 0; i < 8; ++i) {
    // Numbering from 10 keeps two digits, so name order equals number order. The cases below
    // address chunk 1, so 270,000 bytes must give at least two chunks, and the differing seeds
    // give each file its own content.
    entries.push_back({"a/f" + std::to_string(10 + i), false, random_bytes(270'000, 40 + i), 0644, 0});
  }
  entries.push_back({"z", true, "", 0700, 0});
  entries.push_back({"z/last.txt", false, "last", 0644, 0});
  // Built once and stored anew for each case, so the object ids are known before the table of
  // expected sentences is filled.
  const auto point = build_point(entries, "snap-order");
  const auto keys = repository_keys();

  struct Case {
    const char* name;
    std::function<void(const TargetRepository&)> damage;
    // Message and detail joined by one space, so a fault without detail ends in a blank.
    std::string sentence;
    std::string kept;  // the restored names, in order: everything before the fault
  };
  auto file_of = [&](const TargetRepository& repo, const std::string& path, int chunk) {
    return *repo.object_path(chunks_of(point, path).at(chunk));
  };
  // The last byte is the tag.
  auto flip = [](const fs::path& p) {
    const std::string bytes = read_file(p);
    write_file(p, aw::flip_byte(bytes, bytes.size() - 1));
  };
  const std::string before_f11 = "a a/f10";
  const std::string before_f14 = before_f11 + " a/f11 a/f12 a/f13";
  const Case cases[] = {
      {"missing, then flipped",
       [&](const TargetRepository& r) {
         fs::remove(file_of(r, "a/f11", 0));
         flip(file_of(r, "a/f14", 1));
       },
       "remote snapshot references a missing object " + chunks_of(point, "a/f11")[0], before_f11},
      {"flipped, then missing",
       [&](const TargetRepository& r) {
         // The fault is in the second chunk, so the first one reads correctly, yet a/f11 must not
         // appear among the restored names.
         flip(file_of(r, "a/f11", 1));
         fs::remove(file_of(r, "a/f14", 0));
       },
       "remote object validation failed: content authentication failed ", before_f11},
      {"flipped, and the chunk after it missing",
       [&](const TargetRepository& r) {
         // Within one file the chunk order decides: the flipped chunk 0 is answered, not the
         // missing chunk 1.
         flip(file_of(r, "a/f12", 0));
         fs::remove(file_of(r, "a/f12", 1));
       },
       "remote object validation failed: content authentication failed ", before_f11 + " a/f11"},
      {"another chunk in its place, then missing",
       [&](const TargetRepository& r) {
         // The copied bytes are an authentic object, but under another object's id, so the
         // identifier is refused rather than the authentication. a/f15 itself stays whole.
         write_file(file_of(r, "a/f14", 0), read_file(file_of(r, "a/f15", 0)));
         fs::remove(file_of(r, "a/f16", 1));
       },
       "remote repository identifier is invalid ", before_f14},
      {"the last chunk only", [&](const TargetRepository& r) { flip(file_of(r, "z/last.txt", 0)); },
       "remote object validation failed: content authentication failed ",
       before_f14 + " a/f14 a/f15 a/f16 a/f17 z"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    auto opened = TargetRepository::open(dir / "repo");
    ASSERT_TRUE(opened.ok());
    const TargetRepository& repo = *opened;
    store_point(repo, keys, point);
    ASSERT_TRUE(commit_point(repo, "commit-0001", point).ok());
    // Damaged once per case; all three worker counts then read the same repository.
    c.damage(repo);
    int attempt = 0;
    for (unsigned workers : {1u, 2u, 8u}) {
      SCOPED_TRACE(std::to_string(workers) + " workers");
      auto v = repo.verify_snapshot("commit-0001", keys, Parallelism{workers});
      ASSERT_FALSE(v.ok());
      EXPECT_EQ(v.error().message() + " " + v.error().detail(), c.sentence);
      // Each run restores into its own directory, out-0 to out-2, so files left by an earlier run
      // cannot be counted.
      const fs::path dest = dir / ("out-" + std::to_string(attempt++));
      auto r = repo.restore_snapshot("commit-0001", keys, dest, Parallelism{workers});
      ASSERT_FALSE(r.ok());
      EXPECT_EQ(r.error().message() + " " + r.error().detail(), c.sentence);
      // Directory iteration has no fixed order; the set sorts the names, and "a" with "a/f10" then
      // joins to "a a/f10".
      std::set<std::string> names;
      for (const auto& e : fs::recursive_directory_iterator(dest)) names.insert(fs::relative(e.path(), dest));
      std::string kept;
      for (const auto& name : names) kept += (kept.empty() ? "" : " ") + name;
      EXPECT_EQ(kept, c.kept);
    }
  }

  // Undamaged, every count gives the same answer and the same tree.
  TempDir dir;
  auto opened = TargetRepository::open(dir / "repo");
  ASSERT_TRUE(opened.ok());
  store_point(*opened, keys, point);
  ASSERT_TRUE(commit_point(*opened, "commit-0001", point).ok());
  auto in_order = opened->verify_snapshot("commit-0001", keys, Parallelism{1});
  ASSERT_TRUE(in_order.ok());
  // Counted from the entries, so the single-worker result is itself checked before it becomes the
  // reference. The entries are 9 files and 2 directories, with 8 × 270,000 + 4 = 2,160,004 bytes
  // of content.
  const auto counts = expected_counts(entries);
  EXPECT_EQ(in_order->chunks, counts.chunks);
  EXPECT_EQ(in_order->bytes, counts.bytes);
  for (unsigned workers : {1u, 2u, 8u}) {
    EXPECT_EQ(*opened->verify_snapshot("commit-0001", keys, Parallelism{workers}), *in_order);
    const fs::path dest = dir / ("whole-" + std::to_string(workers));
    auto r = opened->restore_snapshot("commit-0001", keys, dest, Parallelism{workers});
    ASSERT_TRUE(r.ok()) << r.error().message();
    EXPECT_EQ(*r, (RestoreSummary{"commit-0001", counts.files, counts.directories, counts.bytes}));
    // The run with one worker must come first, since it makes the whole-1 tree that the later ones
    // are compared with.
    EXPECT_EQ(tree_listing(dest), tree_listing(dir / "whole-1"));
  }
}

// Small files are read back in an order of their own (by length, two at a
// time), not the manifest's: here the later fault lies in a shorter file,
// so it is read first, yet the earlier one is answered and the restore keeps
// exactly the files before it.
TEST(Damage, FirstFaultInManifestOrderWhenLaterFilesAreReadFirst) {
  std::vector<aw::SourceEntry> entries = {{"s", true, "", 0755, 0}};
  for (int i = 0; i < 20; ++i) {
    // Lengths fall by 150 bytes per file, from 4,000 for s/f10 to 1,150 for s/f29, so length order
    // is the reverse of manifest order. The missing s/f12 has 3,700 bytes and the flipped s/f15
    // has 3,250.
    entries.push_back({"s/f" + std::to_string(10 + i), false, random_bytes(4'000 - 150 * i, 90 + i), 0644, 0});
  }
  const auto point = build_point(entries, "snap-lengths");
  const auto keys = repository_keys();
  TempDir dir;
  auto opened = TargetRepository::open(dir / "repo");
  ASSERT_TRUE(opened.ok());
  const TargetRepository& repo = *opened;
  store_point(repo, keys, point);
  ASSERT_TRUE(commit_point(repo, "commit-0001", point).ok());
  const std::string missing = chunks_of(point, "s/f12").at(0);
  fs::remove(*repo.object_path(missing));
  const fs::path flipped = *repo.object_path(chunks_of(point, "s/f15").at(0));
  const std::string bytes = read_file(flipped);
  write_file(flipped, aw::flip_byte(bytes, bytes.size() - 1));
  int attempt = 0;
  for (unsigned workers : {1u, 2u, 8u}) {
    SCOPED_TRACE(std::to_string(workers) + " workers");
    auto v = repo.verify_snapshot("commit-0001", keys, Parallelism{workers});
    ASSERT_FALSE(v.ok());
    EXPECT_EQ(v.error().message() + " " + v.error().detail(), "remote snapshot references a missing object " + missing);
    const fs::path dest = dir / ("out-" + std::to_string(attempt++));
    auto r = repo.restore_snapshot("commit-0001", keys, dest, Parallelism{workers});
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().message() + " " + r.error().detail(), "remote snapshot references a missing object " + missing);
    std::set<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(dest)) names.insert(fs::relative(e.path(), dest));
    // Files after s/f12 must be absent too, even those that are shorter and have no fault.
    EXPECT_EQ(names, (std::set<std::string>{"s", "s/f10", "s/f11"}));
    // Index 2 is s/f11, because entry 0 is the directory s.
    EXPECT_EQ(read_file(dest / "s/f11"), entries[2].content);
  }
}

// A commit that lists an id the store does not hold must be refused whole: the error names the id,
// no commit file appears and the earlier commit stays the only one listed.
TEST(Damage, AnUnknownObjectIsNeverPublished) {
  Committed f;
  auto& repo = f.repo;
  auto& point = f.point;
  auto& dir = f.dir;
  const std::string unknown(64, 'e');
  auto ids = inventory(point);
  // Placed second, behind an id that is stored, so a check of the first id alone would not find
  // it.
  ids.insert(ids.begin() + 1, unknown);
  auto r = repo->commit_snapshot("commit-0002", point.manifest_id, point.manifest_sha256, ids,
                                 "2026-01-02T03:06:00Z");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().message(), "remote snapshot references a missing object");
  EXPECT_EQ(r.error().detail(), unknown);
  EXPECT_FALSE(fs::exists(dir / "repo/commits/commit-0002.json"));
  auto listed = repo->commits();
  ASSERT_TRUE(listed.ok());
  EXPECT_EQ(listed->size(), 1u);
}

}  // namespace
}  // namespace vyr::repository
