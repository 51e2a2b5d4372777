// Protected folders and the suggested folders.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <set>

#include "protection_support.hpp"
#include "vyr/core/sources.hpp"
#include "vyr/test_support/scoped_env.hpp"

namespace vyr::core {
namespace {

namespace fs = std::filesystem;

using Texts = std::vector<std::string>;

// Checks how protected folders are added, removed and suggested. Adding resolves a path, refuses
// unsuitable folders, and keeps the stored list sorted and free of duplicates; removing compares
// plain text and needs no existing folder. The tests compare the returned list with the
// configuration in memory and the one on disk, since a successful change must reach all three.
// Suggestions are computed from HOME and a configuration passed in, without an application state.
class SourcesTest : public testing::ProtectionTest {};

TEST_F(SourcesTest, AddStoresTheResolvedFolderOnceSortedByBytes) {
  auto state = make_state();
  const std::string docs = folder("Users/a/Docs");
  const std::string doc = folder("Users/a/Doc");
  fs::create_directory_symlink(docs, dir_ / "docs-link");

  auto list = add_source(*state, (dir_ / "docs-link").string());
  ASSERT_TRUE(list.ok()) << list.error();
  // The link's target is stored, not the path that was given, so later additions by another route
  // can be recognized as the same folder.
  EXPECT_EQ(*list, Texts{docs});
  list = add_source(*state, doc);
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, (Texts{doc, docs}));  // a prefix sorts first

  // The same folder by another path: one entry, and the file is still written.
  fs::remove(state->state_file_path);
  // The state file was deleted just before, so finding it again proves that adding a folder
  // already in the list still saves. The trailing /./ vanishes when the path is resolved.
  list = add_source(*state, docs + "/./");
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, (Texts{doc, docs}));
  EXPECT_EQ(on_disk(*state).sources, (Texts{doc, docs}));
  EXPECT_EQ(read_config(*state)->sources, (Texts{doc, docs}));
  EXPECT_EQ(logged_count(), 0u);  // no engine run
}

TEST_F(SourcesTest, AddRefusesFoldersThatOverlapTheRepository) {
  const std::string repo = folder("drive/Vyr Repository");
  AppConfig config;
  config.repository_path = repo;
  auto state = make_state(config);
  const std::string overlap = "A protected folder and the backup repository cannot contain each other.";
  // Overlap is refused in each direction: the repository itself, a folder that contains it and a
  // folder inside it.
  for (const std::string& path : {repo, folder("drive"), folder("drive/Vyr Repository/inner")}) {
    auto r = add_source(*state, path);
    ASSERT_FALSE(r.ok()) << path;
    EXPECT_EQ(r.error(), overlap);
  }
  // The three refusals came before any save, so no state file has appeared.
  EXPECT_FALSE(fs::exists(state->state_file_path));
  // This path begins with the repository's text but is a sibling folder. A bare string-prefix test
  // would refuse it; the comparison has to respect path component boundaries.
  auto beside = add_source(*state, folder("drive/Vyr Repository Two"));
  ASSERT_TRUE(beside.ok()) << beside.error();

  auto missing = add_source(*state, (dir_ / "missing").string());
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ(missing.error(), "The selected protected folder is no longer available.");
  testing::write_file(dir_ / "file", "x");
  auto file = add_source(*state, (dir_ / "file").string());
  ASSERT_FALSE(file.ok());
  EXPECT_EQ(file.error(), "The selected protected folder is not a folder.");
}

TEST_F(SourcesTest, AddRefusesKernelFileSystemsByTheirType) {
  // GNU stat's names for the types refused; everything else is accepted.
  const std::set<std::string> generated = {"proc",      "sysfs",    "devpts",   "cgroupfs", "cgroup2fs",
                                           "debugfs",   "tracefs",  "securityfs", "selinux", "smackfs",
                                           "bpf_fs",    "pstorefs", "efivarfs", "nsfs",     "binfmt_misc"};
  folder("proc");  // a folder named so, on a file system that stores it
  fs::create_directory_symlink("/proc/self", dir_ / "into-proc");
  auto state = make_state();
  std::size_t refused = 0;
  std::set<std::string> accepted;
  // The list mixes kernel file systems, /dev/shm, an ordinary folder called proc and a link into
  // /proc, so neither a path's name nor its spelling can decide the answer.
  for (const std::string& path : Texts{"/proc/self", "/proc/sys", "/sys", "/sys/fs/cgroup", "/dev/pts", "/dev/shm",
                                 (dir_ / "proc").string(), (dir_ / "into-proc").string()}) {
    SCOPED_TRACE(path);
    std::error_code ec;
    // Paths that this machine or container lacks are skipped.
    if (!fs::is_directory(path, ec)) continue;
    // The expected answer comes from the type stat reports here, so the test holds on machines
    // that mount these paths differently. The output ends in a newline, which the substr below
    // cuts off.
    const std::string type = testing::shell_output("stat -f -c %T '" + path + "'");
    ASSERT_FALSE(type.empty());
    auto r = add_source(*state, path);
    if (generated.count(type.substr(0, type.size() - 1)) != 0) {
      ASSERT_FALSE(r.ok());
      // The message names the resolved path: for /proc/self and for the link to it, that is the
      // numbered process folder.
      EXPECT_EQ(r.error(), "Vyr cannot protect " + fs::canonical(path).string() +
                               " because it lies on a kernel file system whose contents the operating system "
                               "generates rather than stores.");
      ++refused;
    } else {
      EXPECT_TRUE(r.ok()) << type << r.error();
      accepted.insert(fs::canonical(path).string());
    }
  }
  EXPECT_GE(refused, 2u);  // /proc/self and the link to it at least
  const Texts stored = read_config(*state)->sources;
  // Compared as sets, because acceptance follows the loop's order while the stored list is sorted.
  EXPECT_EQ(std::set<std::string>(stored.begin(), stored.end()), accepted);
  EXPECT_EQ(accepted.count(folder("proc")), 1u);
}

TEST_F(SourcesTest, RemoveComparesTheTextAsGiven) {
  AppConfig config;
  // These folders do not exist, so removal cannot depend on resolving them; a folder that has
  // vanished can still be taken off the list.
  config.sources = {"/gone/a", "/gone/b", "/gone/c"};
  auto state = make_state(config);
  auto list = remove_source(*state, "/gone/b");
  ASSERT_TRUE(list.ok()) << list.error();
  EXPECT_EQ(*list, (Texts{"/gone/a", "/gone/c"}));
  list = remove_source(*state, "/gone/a/");  // not equal: nothing removed, file still written
  ASSERT_TRUE(list.ok());
  EXPECT_EQ(*list, (Texts{"/gone/a", "/gone/c"}));
  EXPECT_EQ(on_disk(*state).sources, (Texts{"/gone/a", "/gone/c"}));
}

TEST_F(SourcesTest, SuggestionsFromTheHomeFolder) {
  vyr::test_support::ScopedEnv env;
  const std::string home = folder("home/u");
  folder("home/u/Documents");
  folder("home/u/Desktop");
  env.set("HOME", home);

  AppConfig config;
  config.sources = {home + "/Desktop"};
  auto list = source_suggestions(config);
  // The fields are label, path, available and selected. Pictures was never created, yet it is
  // listed as unavailable and not left out.
  const std::vector<SourceSuggestion> expected = {{"Documents", home + "/Documents", true, false},
                                                  {"Desktop", home + "/Desktop", true, true},
                                                  {"Pictures", home + "/Pictures", false, false}};
  EXPECT_EQ(list, expected);
  EXPECT_EQ(json::to_compact(to_json(expected[1])),
            R"({"label":"Desktop","path":")" + home + R"(/Desktop","available":true,"selected":true})");

  // Through a link the suggestion's path is not the stored (resolved) one.
  fs::create_directory_symlink(home, dir_ / "home-link");
  env.set("HOME", (dir_ / "home-link").string());
  list = source_suggestions(config);
  ASSERT_EQ(list.size(), 3u);
  EXPECT_TRUE(list[1].available);
  // Desktop is still found through the link, but home-link/Desktop differs as text from the stored
  // home/u/Desktop, and selected rests on that comparison.
  EXPECT_FALSE(list[1].selected);
}

}  // namespace
}  // namespace vyr::core
