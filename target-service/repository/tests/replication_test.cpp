// Replication's rules: where it may copy to, conflicts, links, the evidence.
#include "store_fixture.hpp"
#include "vyr/common/json.hpp"

namespace vyr::repository {
namespace {

using namespace testing;

class Replication : public ::testing::Test {
 protected:
  void SetUp() override {
    auto opened = TargetRepository::open(dir / "repo");
    ASSERT_TRUE(opened.ok());
    repo.emplace(std::move(*opened));
    const auto point = build_point({{"a.txt", false, "alpha", 0644, 0}}, "snap-rep");
    store_point(*repo, keys, point);
    ASSERT_TRUE(commit_point(*repo, "commit-0001", point).ok());
  }

  TempDir dir;
  RepositoryKeys keys = repository_keys();
  std::optional<TargetRepository> repo;
};

TEST_F(Replication, DestinationMustLieOutsideTheRepository) {
  const fs::path root = dir / "repo";
  fs::create_directories(dir / "elsewhere");
  fs::create_directory_symlink(root / "staging", dir / "elsewhere/into-repo");
  const fs::path cases[] = {
      root / "objects/copy",  root,          root.string() + "/", dir.path(),
      "relative/replica",     dir / "elsewhere/into-repo/copy", root / "./objects",
  };
  for (const fs::path& dest : cases) {
    auto r = repo->replicate_to(dest);
    ASSERT_FALSE(r.ok()) << dest;
    EXPECT_EQ(r.error().message(), "remote restore path is unsafe") << dest;
  }
  EXPECT_FALSE(fs::exists(root / "objects/copy"));
  // A sibling whose name merely starts with the root's is fine.
  auto sibling = repo->replicate_to(dir / "repo-copy");
  ASSERT_TRUE(sibling.ok()) << sibling.error().message();
  EXPECT_EQ(sibling->recovery_points, 1u);
}

TEST_F(Replication, ConflictsAndLinksStopTheCopy) {
  auto first = repo->replicate_to(dir / "replica");
  ASSERT_TRUE(first.ok());
  const fs::path commit = dir / "replica/commits/commit-0001.json";
  write_file(commit, "changed");
  auto conflict = repo->replicate_to(dir / "replica");
  ASSERT_FALSE(conflict.ok());
  EXPECT_EQ(conflict.error().message(), "remote object identifier has conflicting ciphertext");
  EXPECT_EQ(conflict.error().detail(), commit.string());
  EXPECT_EQ(read_file(commit), "changed");

  // A committed object whose file is a link is not followed.
  const std::string id = repo->read_commit("commit-0001")->object_ids.front();
  const fs::path object = *repo->object_path(id);
  fs::rename(object, dir / "moved.vyrobj");
  fs::create_symlink(dir / "moved.vyrobj", object);
  auto linked = repo->replicate_to(dir / "replica2");
  ASSERT_FALSE(linked.ok());
  EXPECT_EQ(linked.error().message(), "remote restore path is unsafe");
}

TEST(ReplicationEvidenceJson, ReaderAndWriter) {
  ReplicationEvidence e{3, 4096, 2, "2026-01-02T03:04:05.123+00:00"};
  EXPECT_EQ(vyr::json::to_compact(e.to_json()),
            "{\"copiedFiles\":3,\"copiedBytes\":4096,\"recoveryPoints\":2,"
            "\"completedAt\":\"2026-01-02T03:04:05.123+00:00\"}");
  auto with_extra = e.to_json();
  with_extra["note"] = "ignored";
  EXPECT_EQ(*ReplicationEvidence::from_json(with_extra), e);
  for (const char* key : {"copiedFiles", "copiedBytes", "recoveryPoints", "completedAt"}) {
    auto missing = e.to_json();
    missing.erase(key);
    EXPECT_FALSE(ReplicationEvidence::from_json(missing).ok()) << key;
  }
  auto negative = e.to_json();
  negative["copiedFiles"] = -1;
  EXPECT_FALSE(ReplicationEvidence::from_json(negative).ok());
  auto number_time = e.to_json();
  number_time["completedAt"] = 5;
  EXPECT_FALSE(ReplicationEvidence::from_json(number_time).ok());
  // A key given twice is refused by the strict reader before this one runs.
  EXPECT_FALSE(vyr::json::parse_strict("{\"copiedFiles\":1,\"copiedFiles\":2}").ok());
}

}  // namespace
}  // namespace vyr::repository
