// Browsing, comparison and restore end to end in a temporary home, with the
// stateful engine stand-in as a real child process: what comes back must be
// the source, byte for byte and mode for mode.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>
#include <map>

#include "protection_support.hpp"
#include "vyr/core/backup.hpp"
#include "vyr/core/browse.hpp"
#include "vyr/core/compare.hpp"
#include "vyr/core/repository_setup.hpp"
#include "vyr/core/restore.hpp"
#include "vyr/core/sources.hpp"

namespace vyr::core {
namespace {

namespace fs = std::filesystem;

// Every entry below `root` by relative path, as lstat and the bytes show it.
std::map<std::string, std::string> describe(const fs::path& root) {
  std::map<std::string, std::string> out;
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ::lstat(it->path().c_str(), &st);
    std::string facts = S_ISDIR(st.st_mode) ? "d" : S_ISLNK(st.st_mode) ? "l" : "f";
    char mode[8];
    std::snprintf(mode, sizeof mode, "%04o", st.st_mode & 07777);
    facts += std::string(" ") + (S_ISLNK(st.st_mode) ? "" : mode) + " ";
    if (S_ISREG(st.st_mode)) facts += testing::read_file(it->path());
    if (S_ISLNK(st.st_mode)) facts += fs::read_symlink(it->path()).string();
    out[it->path().lexically_relative(root).string()] = facts;
  }
  return out;
}

class RecoveryEndToEnd : public testing::ProtectionTest {
 protected:
  void SetUp() override {
    ProtectionTest::SetUp();
    env_.set("HOME", folder("home")).unset("XDG_CONFIG_HOME").unset("XDG_CACHE_HOME");
    env_.set("VYR_FAKE_KOPIA_KEYRING", (dir_ / "keyring.json").string());
    env_.set("TZ", "UTC0");
    ::tzset();
    script({});  // the stateful engine does the work
  }
  void TearDown() override {
    // Read-only folders of the fixture must not stop the clean-up.
    for (auto it = fs::recursive_directory_iterator(dir_); it != fs::recursive_directory_iterator(); ++it) {
      if (it->is_directory() && !it->is_symlink()) ::chmod(it->path().c_str(), 0755);
    }
    ProtectionTest::TearDown();
    ::tzset();
  }

  std::unique_ptr<AppState> fixed_state() {
    fs::create_directories(dir_ / "data");
    return std::make_unique<AppState>(AppPaths::under(dir_ / "data", dir_ / "cache"), AppConfig{},
                                      testing::stand_in_engine(), clock_, keyring_);
  }

  time::FixedClock clock_{time::TimePoint(std::chrono::seconds(1736872927))};  // 2025-01-14 16:42:07 UTC
};

TEST_F(RecoveryEndToEnd, BackUpBrowseCompareAndRestoreWholeAndOneEntry) {
  const std::string docs = folder("home/Documents");
  const std::string unicode = "\xC3\x9Cn\xC3\xAF" "c\xC3\xB8" "d\xC3\xA9.txt";  // Ünïcødé.txt
  testing::write_file(docs + "/report.txt", "quarterly numbers\n");
  testing::write_file(docs + "/" + unicode, "a name beyond ASCII");
  fs::create_symlink("report.txt", docs + "/link");
  folder("home/Documents/nested/deeper");
  folder("home/Documents/nested/old");
  folder("home/Documents/readonly");
  testing::write_file(docs + "/nested/deeper/notes.md", "# notes\n");
  testing::write_file(docs + "/nested/old/gone.txt", "bye");
  testing::write_file(docs + "/readonly/fixed.txt", "fixed");
  ::chmod((docs + "/readonly/fixed.txt").c_str(), 0444);
  ::chmod((docs + "/readonly").c_str(), 0555);
  ::chmod((docs + "/nested/deeper").c_str(), 0555);
  const std::string backup = folder("drive");
  auto state = fixed_state();
  ASSERT_TRUE(configure_repository(*state, backup, "a long passphrase for tests").ok());
  ASSERT_TRUE(add_source(*state, docs).ok());

  auto first = run_backup(*state);
  ASSERT_TRUE(first.ok()) << first.error();
  const std::string older = first->front().id;

  // Browse the root and a nested folder.
  auto root = list_snapshot_entries(*state, older, "");
  ASSERT_TRUE(root.ok()) << root.error();
  std::vector<std::string> shown;
  for (const auto& e : *root) shown.push_back(e.kind + " " + e.relative_path);
  EXPECT_EQ(shown, (std::vector<std::string>{"directory nested", "directory readonly", "file report.txt",
                                             "file " + unicode, "symlink link"}));
  struct stat st {};
  ASSERT_EQ(::lstat((docs + "/report.txt").c_str(), &st), 0);
  EXPECT_EQ(root->at(2).size, 18u);
  EXPECT_EQ(root->at(2).modified_at + "\n",
            testing::shell_output("TZ=UTC0 date -d @" + std::to_string(st.st_mtim.tv_sec) + " '+%Y-%m-%d %H:%M:%S %Z'"));
  auto nested = list_snapshot_entries(*state, older, "nested");
  ASSERT_TRUE(nested.ok()) << nested.error();
  ASSERT_EQ(nested->size(), 2u);
  EXPECT_EQ(nested->at(0).relative_path, "nested/deeper");
  EXPECT_EQ(nested->at(1).relative_path, "nested/old");

  // Change, back up again, compare.
  testing::write_file(docs + "/report.txt", "quarterly numbers, revised\n");
  testing::write_file(docs + "/nested/new.txt", "new");
  fs::remove_all(docs + "/nested/old");
  ::chmod((docs + "/" + unicode).c_str(), 0600);
  clock_.advance(std::chrono::seconds(1));
  auto second = run_backup(*state);
  ASSERT_TRUE(second.ok()) << second.error();
  const std::string newer = second->front().id;
  ASSERT_NE(newer, older);
  auto compared = compare_snapshots(*state, older, newer);
  ASSERT_TRUE(compared.ok()) << compared.error();
  // report.txt counts twice: once for its changed size and time, once as a
  // file whose content differs (internal/diff/diff.go compareEntry,
  // compareEntryMetadata).
  EXPECT_EQ(compared->summary,
            "Added files: 1 \xC2\xB7 Removed files: 1 \xC2\xB7 Modified files: 2 \xC2\xB7 File metadata changes: 1 "
            "\xC2\xB7 Removed folders: 1 \xC2\xB7 Modified folders: 1");

  // Restore the whole point and one nested read-only folder.
  const std::string dest = folder("restores");
  auto whole = restore_snapshot(*state, newer, dest);
  ASSERT_TRUE(whole.ok()) << whole.error();
  EXPECT_EQ(*whole, dest + "/Vyr Restore 2025-01-14 16-42-08");
  EXPECT_EQ(describe(*whole), describe(docs));
  auto one = restore_snapshot_entry(*state, newer, "nested/deeper", dest);
  ASSERT_TRUE(one.ok()) << one.error();
  EXPECT_EQ(*one, dest + "/Vyr Selective Restore 2025-01-14 16-42-08/deeper");
  EXPECT_EQ(describe(*one), describe(docs + "/nested/deeper"));
  ASSERT_EQ(::stat(one->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0555u);

  // The same second again: the folder is there, and a link planted at the
  // next name leads nowhere the engine writes.
  const std::string elsewhere = folder("elsewhere");
  clock_.advance(std::chrono::seconds(1));
  fs::create_directory_symlink(elsewhere, dest + "/Vyr Restore 2025-01-14 16-42-09");
  for (int i = 0; i < 2; ++i) {
    auto refused = restore_snapshot(*state, newer, dest);
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), "Vyr could not create the restore folder: File exists");
  }
  clock_.advance(std::chrono::seconds(-1));
  auto again = restore_snapshot_entry(*state, newer, "nested/deeper", dest);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Vyr could not create the restore folder: File exists");
  EXPECT_TRUE(fs::is_empty(elsewhere));
}

TEST_F(RecoveryEndToEnd, NamesComeBackExactly) {
  const std::string docs = folder("home/Names");
  // The engine keeps names as text: each byte that is not UTF-8 becomes
  // U+FFFD (Go's encoding/json, as snapshot/snapshotfs/dir_writer.go writes
  // a folder).
  const std::string latin1 = "caf\xE9";
  const std::string stored = "caf\xEF\xBF\xBD";
  const std::vector<std::string> names = {" leading", "trailing ", "line\nfeed", "tab\there", latin1};
  for (const auto& name : names) testing::write_file(docs + "/" + name, "bytes of [" + name + "]");
  auto state = fixed_state();
  ASSERT_TRUE(configure_repository(*state, folder("drive"), "a long passphrase for tests").ok());
  ASSERT_TRUE(add_source(*state, docs).ok());
  auto backed_up = run_backup(*state);
  ASSERT_TRUE(backed_up.ok()) << backed_up.error();
  const std::string id = backed_up->front().id;

  auto root = list_snapshot_entries(*state, id, "");
  ASSERT_TRUE(root.ok()) << root.error();
  std::vector<std::string> shown;
  for (const auto& e : *root) shown.push_back(e.relative_path);
  EXPECT_EQ(shown, (std::vector<std::string>{" leading", stored, "line\nfeed", "tab\there", "trailing "}));

  const std::string dest = folder("restores");
  auto whole = restore_snapshot(*state, id, dest);
  ASSERT_TRUE(whole.ok()) << whole.error();
  auto expected = describe(docs);
  expected[stored] = expected[latin1];
  expected.erase(latin1);
  EXPECT_EQ(describe(*whole), expected);
  // Each entry by the name the browser showed.
  for (const auto& e : *root) {
    SCOPED_TRACE(e.relative_path);
    clock_.advance(std::chrono::seconds(1));
    auto one = restore_snapshot_entry(*state, id, e.relative_path, dest);
    ASSERT_TRUE(one.ok()) << one.error();
    EXPECT_EQ(fs::path(*one).filename().string(), e.name);
    const std::string original = e.name == stored ? latin1 : e.name;
    EXPECT_EQ(testing::read_file(*one), "bytes of [" + original + "]");
  }
}

}  // namespace
}  // namespace vyr::core
