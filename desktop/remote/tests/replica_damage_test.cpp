// The remote replica against a damaged target repository: a damaged object
// leaves out only the points that use it, is never recorded as copied, and
// once repaired is healed in the replica by the next sync.
#include <gtest/gtest.h>

#include <functional>
#include <set>

#include "enrolled_fixture.hpp"
#include "vyr/remote/replica.hpp"
#include "vyr/repository/constants.hpp"

namespace vyr::remote {
namespace {

namespace fs = std::filesystem;
namespace rt = vyr::repository::testing;
using repository::TargetRepository;

// Keeps the source entries next to the sealed point built from them, so a test can store the same
// sealed bytes again and later compare a restore with the original content.
struct Point {
  std::string commit_id;
  std::vector<rt::aw::SourceEntry> entries;
  rt::aw::RecoveryPoint written;
};

// Five points: the first three share the object of "shared.bin", the last
// alone holds the object of "own.bin", and each has a note of its own.
std::vector<Point> five_points() {
  std::vector<Point> points;
  for (int p = 0; p < 5; ++p) {
    Point point;
    point.commit_id = "cmt_point_" + std::to_string(p);
    point.entries = {{"notes", true, "", 0750, 0}, {"notes/n.txt", false, "note " + std::to_string(p), 0640, 0}};
    // The same length and seed give points 0, 1 and 2 identical content, which is what makes them
    // share one object; changing either per point would break the fixture's check on that.
    if (p < 3) point.entries.push_back({"shared.bin", false, rt::random_bytes(5000, 77), 0600, 0});
    if (p == 4) point.entries.push_back({"own.bin", false, rt::random_bytes(6000, 88), 0600, 0});
    point.written = rt::build_point(point.entries, "snap-" + point.commit_id);
    points.push_back(std::move(point));
  }
  return points;
}

// The points are sealed once in SetUp and kept in memory. A test may therefore wipe the repository
// and store them again with identical bytes, and the identifiers in shared_ and own_ still name
// the right files.
class DamagedRepositoryReplica : public testing::EnrolledTarget {
 protected:
  void SetUp() override {
    EnrolledTarget::SetUp();
    points_ = five_points();
    store_points(points_);
    // Configuring appends the replica folder to the drive it is given, so SetUp passes the parent
    // of this path; passing replica_ itself would nest one replica folder inside another.
    replica_ = place("drive") / std::string(kRemoteReplicaFolder);
    ASSERT_TRUE(configure_remote_replica(replica_.parent_path().string()).ok());
    shared_ = rt::chunks_of(points_[0].written, "shared.bin").at(0);
    // The tests expect damage to this object to cost three points, which holds only if separately
    // built points arrive at the same identifier.
    ASSERT_EQ(rt::chunks_of(points_[2].written, "shared.bin").at(0), shared_);
    own_ = rt::chunks_of(points_[4].written, "own.bin").at(0);
  }

  // Stores each point's objects before its commit, dated 2026-01-01 for point 0 up to 2026-01-05
  // for point 4; the single digit after the zero limits this to nine points. A failed ASSERT
  // leaves only this helper, not the test that called it.
  void store_points(const std::vector<Point>& points) {
    auto repo = TargetRepository::open(repository());
    ASSERT_TRUE(repo.ok());
    for (std::size_t p = 0; p < points.size(); ++p) {
      rt::store_point(*repo, keys_, points[p].written);
      auto committed = rt::commit_point(*repo, points[p].commit_id, points[p].written,
                                        "2026-01-0" + std::to_string(p + 1) + "T00:00:00+00:00");
      ASSERT_TRUE(committed.ok()) << committed.error().message();
    }
  }

  fs::path settings_path() const { return *remote_replica_path(); }
  Result<ReplicaSync, std::string> sync() { return sync_remote_replica(settings_path(), config_path(), secrets_); }
  fs::path source_file(const std::string& id) const {
    return *TargetRepository::open(repository())->object_path(id);
  }
  // Derives the path from the identifier without opening the replica, so it also works before any
  // sync has created the folder.
  fs::path replica_file(const std::string& id) const { return *repository::encoded_object_path(replica_, id); }

  // Gives an empty set when the replica cannot be opened or listed, so a caller has to compare the
  // result with the commits it expects instead of reading empty as success.
  std::set<std::string> replica_commits() const {
    std::set<std::string> out;
    auto replica = TargetRepository::open(replica_);
    if (!replica) return out;
    auto listed = replica->commits();
    if (!listed) return out;
    for (const auto& c : *listed) out.insert(c.commit_id);
    return out;
  }

  // Every point in the replica restores, with the project's own restore,
  // to the bytes it was made from.
  void expect_replica_points_restore() {
    auto replica = TargetRepository::open(replica_);
    ASSERT_TRUE(replica.ok());
    for (const Point& p : points_) {
      // Points the replica doesn't list are skipped, so this check says nothing about which points
      // should be there; callers assert the commit set or its size separately.
      if (!replica_commits().contains(p.commit_id)) continue;
      // The counter runs on for the whole test, so no restore meets an earlier one's files: the
      // first shared pass fills restored-0 and restored-1, and the next pass starts at restored-2.
      const fs::path out = dir_.path() / ("restored-" + std::to_string(restores_++));
      auto restored = replica->restore_snapshot(p.commit_id, keys_, out);
      ASSERT_TRUE(restored.ok()) << p.commit_id << ": " << restored.error().message();
      for (const auto& e : p.entries) {
        if (e.directory) {
          EXPECT_TRUE(fs::is_directory(out / e.path)) << e.path;
        } else {
          EXPECT_EQ(test_support::read_file(out / e.path), e.content) << p.commit_id << " " << e.path;
        }
      }
    }
  }

  std::vector<Point> points_;
  repository::RepositoryKeys keys_ = rt::repository_keys();
  fs::path replica_;
  std::string shared_, own_;
  int restores_ = 0;
};

// Inverts the lowest bit of one byte and keeps the file's length, so 0x41 becomes 0x40. An offset
// past the end throws instead of leaving the file undamaged.
void flip(const fs::path& file, std::size_t offset) {
  std::string bytes = test_support::read_file(file);
  bytes.at(offset) = static_cast<char>(bytes.at(offset) ^ 0x01);
  test_support::write_file(file, bytes);
}

TEST_F(DamagedRepositoryReplica, OnlyThePointsOfADamagedObjectAreLeftOut) {
  namespace c = repository::constants;
  // The second argument of apply holds the bytes of the undamaged other object, which only the
  // swap row uses. The reason is the text expected between the parentheses of the sync's error.
  struct Row {
    const char* damage;
    std::function<void(const fs::path& file, const std::string& other)> apply;
    const char* reason;
  };
  const Row rows[] = {
      {"missing", [](const fs::path& f, const std::string&) { fs::remove(f); },
       "remote snapshot references a missing object"},
      {"ciphertext byte", [](const fs::path& f, const std::string&) { flip(f, c::kObjectHeaderSize + 10); },
       "remote object validation failed: content authentication failed"},
      {"header byte (nonce)", [](const fs::path& f, const std::string&) { flip(f, c::kOffsetNonce + 3); },
       "remote object validation failed: content authentication failed"},
      {"truncated",
       [](const fs::path& f, const std::string&) { fs::resize_file(f, fs::file_size(f) - 100); },
       "remote object validation failed: the protected object envelope is invalid"},
      {"another authentic object",
       [](const fs::path& f, const std::string& other) { test_support::write_file(f, other); },
       "remote repository identifier is invalid"},
      {"link",
       [](const fs::path& f, const std::string&) {
         // The authentic bytes stay reachable through the link, so what gets refused is the link
         // itself and not the content.
         fs::rename(f, f.string() + ".moved");
         fs::create_symlink(f.string() + ".moved", f);
       },
       "remote restore path is unsafe"},
  };
  // Taken before any sync, so it holds a record without evidence; every pass must leave the file
  // exactly like this.
  const std::string untouched = test_support::read_file(settings_path());
  const std::set<std::string> all = {"cmt_point_0", "cmt_point_1", "cmt_point_2", "cmt_point_3", "cmt_point_4"};
  for (const Row& row : rows) {
    for (const bool shared : {true, false}) {
      SCOPED_TRACE(std::string(row.damage) + (shared ? " (shared object)" : " (object of one point)"));
      // Both folders go, because a replica left by the previous pass could still list points that
      // this damage should leave out.
      fs::remove_all(repository());
      fs::remove_all(replica_);
      store_points(points_);
      const std::string& id = shared ? shared_ : own_;
      // The other object is read before the damage is applied. In the shared pass of the swap row,
      // the bytes of the own.bin object end up under the identifier of shared.bin.
      row.apply(source_file(id), test_support::read_file(source_file(shared ? own_ : shared_)));

      auto synced = sync();
      ASSERT_FALSE(synced.ok());
      // The count is of points, not objects: one damaged file gives 3 when it is shared and 1 when
      // it belongs to point 4 alone, and the wording changes with it.
      EXPECT_EQ(synced.error(), std::string(shared ? "3 remote recovery points were" : "1 remote recovery point was") +
                                    " not copied to the replica (" + row.reason + ").");
      std::set<std::string> expected = all;
      if (shared) {
        for (const char* gone : {"cmt_point_0", "cmt_point_1", "cmt_point_2"}) expected.erase(gone);
      } else {
        expected.erase("cmt_point_4");
      }
      EXPECT_EQ(replica_commits(), expected);
      // Undamaged points were copied and are listed, yet a sync that left out even one point
      // records no evidence.
      EXPECT_EQ(test_support::read_file(settings_path()), untouched);
      expect_replica_points_restore();
    }
  }
}

TEST_F(DamagedRepositoryReplica, RepairedThenSyncedHealsTheReplica) {
  // Read before the damage, since these exact bytes are both the repair offered to the store and
  // what the replica must hold in the end.
  const std::string authentic = test_support::read_file(source_file(shared_));
  flip(source_file(shared_), repository::constants::kObjectHeaderSize + 10);
  const std::string damaged = test_support::read_file(source_file(shared_));
  auto first = sync();
  ASSERT_FALSE(first.ok());
  // The copy was made before it was proven, and stays; its points do not.
  EXPECT_EQ(test_support::read_file(replica_file(shared_)), damaged);
  // Five points less the three that use the shared object.
  EXPECT_EQ(replica_commits().size(), 2u);

  // Repaired as the store repairs: the authentic bytes offered again.
  auto repo = TargetRepository::open(repository());
  auto stored = repo->store_authenticated_encoded_object(keys_, 1, shared_, rt::aw::sha256_hex(authentic), authentic);
  ASSERT_TRUE(stored.ok()) << stored.error().message();
  auto healed = sync();
  ASSERT_TRUE(healed.ok()) << healed.error();
  // Only the shared object's file in the replica differed from the repaired source, so exactly one
  // file is healed although three points depend on it.
  EXPECT_EQ(healed->healed_files, 1u);
  ASSERT_TRUE(healed->settings.last_replication);
  EXPECT_EQ(healed->settings.last_replication->recovery_points, 5u);
  EXPECT_EQ(test_support::read_file(replica_file(shared_)), authentic);
  // The closing brace in the searched text also pins healedFiles as the last key of the compact
  // form.
  EXPECT_EQ(json::to_compact(healed->to_json()).find("\"healedFiles\":1}") != std::string::npos, true);
  // The stored record keeps its three keys.
  EXPECT_EQ(*parse_remote_replica_settings(test_support::read_file(settings_path())), healed->settings);
  // The healed count belongs to the result of one sync and must stay out of the settings file.
  EXPECT_EQ(test_support::read_file(settings_path()).find("healedFiles"), std::string::npos);

  auto replica = TargetRepository::open(replica_);
  for (const Point& p : points_) {
    // Covers all five points, including the three the first sync left out.
    auto verified = replica->verify_snapshot(p.commit_id, keys_);
    EXPECT_TRUE(verified.ok()) << p.commit_id << ": " << verified.error().message();
  }
  expect_replica_points_restore();

  // Nothing left to copy or heal.
  auto again = sync();
  ASSERT_TRUE(again.ok()) << again.error();
  // Zero copies here show that the healed file now counts as present and is not copied afresh on
  // each run.
  EXPECT_EQ(again->settings.last_replication->copied_files, 0u);
  EXPECT_EQ(again->healed_files, 0u);
}

TEST_F(DamagedRepositoryReplica, TwoAuthenticFilesOfOneNameAreAConflict) {
  // The same point sealed again: the same identifiers, other ciphertexts,
  // each authentic.
  const auto resealed = rt::build_point(points_[4].entries, "snap-again");
  // The lookup by own_ succeeds because resealing under another snapshot name leaves the object's
  // identifier unchanged.
  const std::string other = resealed.objects.at(own_);
  ASSERT_NE(other, test_support::read_file(source_file(own_)));
  // No sync has run yet in this test, so the replica's folders have to be made by hand.
  fs::create_directories(replica_file(own_).parent_path());
  test_support::write_file(replica_file(own_), other);

  auto synced = sync();
  ASSERT_FALSE(synced.ok());
  EXPECT_EQ(synced.error(),
            "1 remote recovery point was not copied to the replica (remote object identifier has conflicting "
            "ciphertext).");
  // Unlike a damaged copy, which a sync replaces, an authentic file with other ciphertext is left
  // as it was and only point 4 is refused.
  EXPECT_EQ(test_support::read_file(replica_file(own_)), other);
  EXPECT_EQ(replica_commits().size(), 4u);
  expect_replica_points_restore();
}

TEST_F(DamagedRepositoryReplica, NoKeyNoCopy) {
  const std::string untouched = test_support::read_file(settings_path());
  // Repository, configuration and replica settings are all in order; the empty store is the only
  // thing that can stop this sync.
  platform::MemorySecretStore empty;
  auto synced = sync_remote_replica(settings_path(), config_path(), client::TargetSecretStore(empty));
  ASSERT_FALSE(synced.ok());
  EXPECT_EQ(synced.error(),
            "The remote replica was not copied: the remote repository key that proves the copy is unavailable.");
  // The key is required before anything is written, so not even the replica folder appears.
  EXPECT_FALSE(fs::exists(replica_));
  EXPECT_EQ(test_support::read_file(settings_path()), untouched);
}

}  // namespace
}  // namespace vyr::remote
