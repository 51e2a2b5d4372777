// The restore's rules: destinations, entry paths and modes.
#include <sys/stat.h>

#include "store_fixture.hpp"

namespace vyr::repository {
namespace {

using namespace testing;

TEST(EntryPathRule, Table) {
  struct Case {
    const char* path;
    bool safe;
  };
  const Case cases[] = {
      {"Documents", true},     {"Documents/Reports", true}, {"a//b", true},
      {"a/./b", true},         {"a/", true},                {".profile", true},
      {"a/.hidden/b", true},   {"/Documents", false},       {"./Documents", false},
      {".", false},            {"..", false},               {"../x", false},
      {"a/../b", false},       {"a/..", false},             {"//a", false},
  };
  for (const Case& c : cases) EXPECT_EQ(is_safe_entry_path(c.path), c.safe) << c.path;
}

class RestoreRules : public ::testing::Test {
 protected:
  void SetUp() override {
    old_mask = ::umask(022);
    auto opened = TargetRepository::open(dir / "repo");
    ASSERT_TRUE(opened.ok());
    repo.emplace(std::move(*opened));
    point = build_point({{"Documents", true, "", 0750, 0},
                         {"Documents/Reports", true, "", 0700, 0},
                         {"Documents/Reports/q1.txt", false, "q1", 0640, 0},
                         {"Documents/plain.txt", false, "no mode", std::nullopt, 0},
                         {"bin", true, "", std::nullopt, 0},
                         {"bin/tool", false, "#!", 04755, 0},
                         {"report.tar.gz", false, random_bytes(300'000, 9), 0644, 0}},
                        "snap-rules");
    store_point(*repo, keys, point);
    ASSERT_TRUE(commit_point(*repo, "commit-0001", point).ok());
  }
  void TearDown() override { ::umask(old_mask); }

  mode_t old_mask = 0;
  TempDir dir;
  RepositoryKeys keys = repository_keys();
  aw::RecoveryPoint point;
  std::optional<TargetRepository> repo;
};

TEST_F(RestoreRules, ModesAreAppliedWithoutSpecialBits) {
  auto r = repo->restore_snapshot("commit-0001", keys, dir / "out/nested");
  ASSERT_TRUE(r.ok()) << r.error().message();
  EXPECT_EQ(*r, (RestoreSummary{"commit-0001", 4, 3, 2 + 7 + 2 + 300'000}));
  EXPECT_EQ(mode_of(dir / "out/nested/bin/tool"), 0755u);
  EXPECT_EQ(mode_of(dir / "out/nested/Documents/plain.txt"), 0644u);
  EXPECT_EQ(mode_of(dir / "out/nested/bin"), 0755u);
  EXPECT_EQ(mode_of(dir / "out/nested/Documents"), 0750u);
  EXPECT_EQ(mode_of(dir / "out/nested/Documents/Reports"), 0700u);
  EXPECT_EQ(read_file(dir / "out/nested/report.tar.gz"), random_bytes(300'000, 9));
}

TEST_F(RestoreRules, Destinations) {
  fs::create_directories(dir / "empty");
  EXPECT_TRUE(repo->restore_snapshot("commit-0001", keys, dir / "empty").ok());

  write_file(dir / "hidden/.DS_Store", "x");
  write_file(dir / "a-file", "x");
  fs::create_directories(dir / "target-of-link");
  fs::create_directory_symlink(dir / "target-of-link", dir / "link");
  for (const char* name : {"hidden", "a-file", "link"}) {
    auto r = repo->restore_snapshot("commit-0001", keys, dir / name);
    ASSERT_FALSE(r.ok()) << name;
    EXPECT_EQ(r.error().message(), "remote restore path is unsafe") << name;
  }
  EXPECT_TRUE(fs::is_empty(dir / "target-of-link"));

  // A missing commit: the destination is prepared first all the same.
  auto missing = repo->restore_snapshot("commit-0404", keys, dir / "made");
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error().message(), "remote repository I/O failed");
  EXPECT_TRUE(fs::is_directory(dir / "made"));
}

TEST_F(RestoreRules, SingleEntries) {
  // An entry the manifest does not hold: nothing is touched.
  for (const char* path : {"Documents/none.txt", "Documents/", "/Documents", "../x"}) {
    auto r = repo->restore_snapshot_entry("commit-0001", path, keys, dir / "untouched");
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error().message(), "remote restore path is unsafe") << path;
  }
  EXPECT_FALSE(fs::exists(dir / "untouched"));

  // A folder: it and everything below it, under the whole path; the folder
  // above it is created without its mode.
  auto folder = repo->restore_snapshot_entry("commit-0001", "Documents/Reports", keys, dir / "f");
  ASSERT_TRUE(folder.ok()) << folder.error().message();
  EXPECT_EQ(*folder, (RestoreSummary{"commit-0001", 1, 1, 2}));
  EXPECT_EQ(read_file(dir / "f/Documents/Reports/q1.txt"), "q1");
  EXPECT_EQ(mode_of(dir / "f/Documents/Reports"), 0700u);
  EXPECT_EQ(mode_of(dir / "f/Documents"), 0755u);
  EXPECT_FALSE(fs::exists(dir / "f/Documents/plain.txt"));

  // A file: that file alone.
  auto file = repo->restore_snapshot_entry("commit-0001", "bin/tool", keys, dir / "g");
  ASSERT_TRUE(file.ok());
  EXPECT_EQ(*file, (RestoreSummary{"commit-0001", 1, 0, 2}));
  EXPECT_EQ(std::distance(fs::recursive_directory_iterator(dir / "g"),
                          fs::recursive_directory_iterator()),
            2);
}

}  // namespace
}  // namespace vyr::repository
