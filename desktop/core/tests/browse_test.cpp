// Browsing, comparison and restore against scripted engine answers: the
// readers of the engine's listing and statistics, the path rule, the order
// of the argument tests, and the restore folder made exclusively.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ctime>

#include "protection_support.hpp"
#include "vyr/core/browse.hpp"
#include "vyr/core/compare.hpp"
#include "vyr/core/restore.hpp"
#include "vyr/core/sentences.hpp"

namespace vyr::core {
namespace {

namespace fs = std::filesystem;

using testing::answer;
using testing::engine_list;
using testing::engine_snapshot;
using testing::Words;

// Five of the six arguments are strings, so a swapped pair would still compile. The order is name,
// path, kind, size, time, object id, as in SnapshotEntry.
SnapshotEntry entry(std::string name, std::string path, std::string kind, std::uint64_t size, std::string when,
                    std::string id) {
  return SnapshotEntry{std::move(name), std::move(path), std::move(kind), size, std::move(when), std::move(id)};
}

TEST(ParseSnapshotEntries, ReadsTheLongListing) {
  // The engine pads the size to 12 and the object id to 34 columns.
  const std::string out =
      "drwxr-xr-x            0 2024-05-01 10:20:30 +0200 k1f2e3 My Folder/\n"
      "-rw-r--r--         1204 2025-01-14 16:42:07 CEST 6c1b2a                             b.txt\n"
      "-rw-------           +7 2025-01-14 16:42:07 CEST 77aa                               A.txt  \r\n"
      "Lrwxrwxrwx           11 2025-01-14 16:42:07 CEST 9f00                               link\n"
      "lrwxrwxrwx            3 2025-01-14 16:42:07 CEST 9f01                               old-link\n"
      "drwx------         4096 2025-01-14 16:42:07 CEST k9d8c                              zeta/ (2 errors)\n"
      "drwxr-xr-x 0 2025-01-14 16:42:07 CEST kaaa\n"                            // no name: skipped
      "-rw-r--r-- 5 2025-01-14 16:42:07 CEST 5b5b  two  spaces (3 errors)\n"  // a file's name, kept whole
      "drwxr-xr-x 0 2025-01-14 16:42:07 CEST kbbb //\n"                         // only "/": an empty name
      "drwxr-xr-x 0 2025-01-14 16:42:07 CEST kccc \xC3\x89t\xC3\xA9/\n"
      "-rw-r--r-- 1 2025-01-14 16:42:07 CEST 1d1d \xff.bin\n";
  // The second argument is the folder that was listed. It is put in front of every name with a
  // slash to form the relative path.
  auto parsed = parse_snapshot_entries(out, "Documents");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  const std::string when = "2025-01-14 16:42:07 CEST";
  // Eleven lines give ten entries: folders first, then files, then links, by name within each
  // kind. "+7" reads as 7, and L and l both mean a link. A folder loses its slash and error note,
  // while a file keeps "(3 errors)" and even a carriage return as part of its name. The invalid
  // byte \xff becomes the replacement character EF BF BD.
  const std::vector<SnapshotEntry> expected = {
      entry("", "Documents/", "directory", 0, when, "kbbb"),
      entry("My Folder", "Documents/My Folder", "directory", 0, "2024-05-01 10:20:30 +0200", "k1f2e3"),
      entry("zeta", "Documents/zeta", "directory", 4096, when, "k9d8c"),
      entry("\xC3\x89t\xC3\xA9", "Documents/\xC3\x89t\xC3\xA9", "directory", 0, when, "kccc"),
      entry("A.txt  \r", "Documents/A.txt  \r", "file", 7, when, "77aa"),
      entry("b.txt", "Documents/b.txt", "file", 1204, when, "6c1b2a"),
      entry("two  spaces (3 errors)", "Documents/two  spaces (3 errors)", "file", 5, when, "5b5b"),
      entry("\xEF\xBF\xBD.bin", "Documents/\xEF\xBF\xBD.bin", "file", 1, when, "1d1d"),
      entry("link", "Documents/link", "symlink", 11, when, "9f00"),
      entry("old-link", "Documents/old-link", "symlink", 3, when, "9f01"),
  };
  // Comparing JSON text covers all the fields written there at once, and the indented form puts
  // each on its own line when the test fails.
  EXPECT_EQ(to_json(*parsed).dump(1), to_json(expected).dump(1));

  // At the root the relative path is just the name.
  auto root = parse_snapshot_entries("drwxr-xr-x 0 2024-05-01 10:20:30 +0200 k1 Docs/\n", "");
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->at(0).relative_path, "Docs");
  // Compared as text, so the key names and their order are fixed as well, not just the values.
  EXPECT_EQ(to_json(*root).dump(),
            R"([{"name":"Docs","relativePath":"Docs","kind":"directory","size":0,)"
            R"("modifiedAt":"2024-05-01 10:20:30 +0200","objectId":"k1"}])");
  // No output means an empty folder, not an error.
  EXPECT_TRUE(parse_snapshot_entries("", "").value().empty());
}

// One line as the engine writes it (cli/command_ls.go, "%v %12s %v %-34v %v%v").
std::string listing_line(const std::string& mode, const std::string& size, const std::string& id,
                         const std::string& name) {
  // The size is right-aligned: "1" gets 11 spaces in front. The min() keeps the unsigned
  // subtraction from wrapping round when the size has more than 12 characters.
  std::string out = mode + " " + std::string(12 - std::min<std::size_t>(12, size.size()), ' ') + size +
                    " 2025-01-14 16:42:07 UTC " + id;
  // The id is padded on the right, so "11" gets 32 spaces and the 41-character id gets none.
  out.append(34 - std::min<std::size_t>(34, id.size()), ' ');
  // Exactly one space separates the id column from the name. Any further space belongs to the
  // name, which is what the cases below depend on.
  return out + " " + name + "\n";
}

// Names that begin or end with blanks, or hold nothing else, survive only if the reader counts
// columns. Splitting the line at white space or trimming it would lose them.
TEST(ParseSnapshotEntries, NamesAreReadWhereTheLayoutPutsThem) {
  const std::string long_id = "k" + std::string(40, 'a');  // longer than its column
  struct Case {
    // shown is what the engine prints, with a folder's slash and error note; name is what must
    // remain after reading.
    std::string mode, id, shown, name;
  };
  const std::vector<Case> cases = {
      {"-rw-r--r--", "11", " leading", " leading"},
      {"-rw-r--r--", "12", "trailing  ", "trailing  "},
      {"-rw-r--r--", "13", "   ", "   "},
      {"-rw-r--r--", "14", "tab\there\t", "tab\there\t"},
      {"-rw-r--r--", long_id, " after a long id", " after a long id"},
      {"drwxr-xr-x", "k15", " folder /", " folder "},
      {"drwxr-xr-x", "k16", "\tfailed/ (1 errors)", "\tfailed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.shown);
    // As the engine wrote it and as the runner returns it.
    const std::string line = listing_line(c.mode, "1", c.id, c.shown);
    // The second form ends in two line feeds. The size of 1 checked below shows that the blank
    // last line is skipped and neither refused nor read as an entry.
    for (const std::string& out : {line, line + "\n"}) {
      auto parsed = parse_snapshot_entries(out, "");
      ASSERT_TRUE(parsed.ok()) << parsed.error();
      ASSERT_EQ(parsed->size(), 1u);
      EXPECT_EQ(parsed->at(0).name, c.name);
      EXPECT_EQ(parsed->at(0).object_id, c.id);
    }
  }
  // A name holding a line feed leaves a line the layout cannot read.
  auto split = parse_snapshot_entries(listing_line("-rw-r--r--", "1", "17", "line\nfeed"), "");
  // The first half, "line", would read as a valid entry by itself, but the leftover "feed" has no
  // columns. The whole listing is refused rather than showing a shortened name;
  // parse_directory_object can read such names.
  ASSERT_FALSE(split.ok());
  EXPECT_EQ(split.error(), kEntryUnreadable);
}

TEST(ParseDirectoryObject, Table) {
  // As the engine stores a folder (snapshot/snapshotfs/dir_writer.go): zero
  // sizes left out, a folder's size and newest time in its summary.
  const std::string object =
      R"({"stream":"kopia:directory","entries":[)"
      R"({"name":"line\nfeed","type":"f","mode":"0644","size":5,"mtime":"2025-01-14T16:42:07.5Z","obj":"a1"},)"
      R"({"name":" sub ","type":"d","mode":"0755","mtime":"2020-01-01T00:00:00Z","obj":"kb2",)"
      R"("summ":{"size":42,"files":2,"symlinks":0,"dirs":1,"maxTime":"2025-01-14T16:42:08Z"}},)"
      R"({"name":"empty","type":"f","mode":"0600","mtime":"2025-01-14T16:42:07Z","obj":"c3"},)"
      R"({"name":"to","type":"s","mode":"0777","size":3,"mtime":"2025-01-14T16:42:07Z","obj":"d4"}],)"
      R"("summary":{"size":50}})"
      "\n";
  // Locals are destroyed in reverse order. Declared before zone, this object goes last, so tzset()
  // reads the restored TZ; declared after it, the process would keep UTC for later tests.
  struct ZoneReread {
    ~ZoneReread() { ::tzset(); }
  } reread;  // after `zone` put TZ back
  vyr::test_support::ScopedEnv zone;
  // Times are shown in the local zone, so the zone is pinned; otherwise the expected strings would
  // depend on the machine.
  zone.set("TZ", "UTC0");
  ::tzset();
  auto parsed = parse_directory_object(object, "base");
  ASSERT_TRUE(parsed.ok()) << parsed.error();
  // " sub " takes size 42 and the time 16:42:08 from its summary, not its own 2020 time. "empty"
  // has no size and gets 0, and the half second of the first entry is dropped. The entries are
  // also sorted, since the object stores "line\nfeed" first.
  const std::vector<SnapshotEntry> expected = {
      entry(" sub ", "base/ sub ", "directory", 42, "2025-01-14 16:42:08 UTC", "kb2"),
      entry("empty", "base/empty", "file", 0, "2025-01-14 16:42:07 UTC", "c3"),
      entry("line\nfeed", "base/line\nfeed", "file", 5, "2025-01-14 16:42:07 UTC", "a1"),
      entry("to", "base/to", "symlink", 3, "2025-01-14 16:42:07 UTC", "d4"),
  };
  EXPECT_EQ(to_json(*parsed).dump(1), to_json(expected).dump(1));

  // What is refused: text that is not JSON, a wrong top-level type or stream, missing entries, a
  // missing or empty name, a missing object id, a negative size and an unreadable time. All give
  // the same sentence, with no partial list.
  for (const std::string bad : {
           "", "[]", R"({"stream":"other","entries":[]})", R"({"stream":"kopia:directory"})",
           R"({"stream":"kopia:directory","entries":[{"type":"f","obj":"a"}]})",
           R"({"stream":"kopia:directory","entries":[{"name":"","type":"f","obj":"a"}]})",
           R"({"stream":"kopia:directory","entries":[{"name":"n","type":"f"}]})",
           R"({"stream":"kopia:directory","entries":[{"name":"n","type":"f","obj":"a","size":-1}]})",
           R"({"stream":"kopia:directory","entries":[{"name":"n","type":"f","obj":"a","mtime":"yesterday"}]})",
           "raw file bytes",
       }) {
    SCOPED_TRACE(bad);
    auto refused = parse_directory_object(bad, "");
    ASSERT_FALSE(refused.ok());
    EXPECT_EQ(refused.error(), kEntryUnreadable);
  }
}

TEST(ParseSnapshotEntries, OneBadLineFailsTheWholeListing) {
  const std::string good = "-rw-r--r-- 1 2025-01-14 16:42:07 CEST 1d1d fine\n";
  struct Case {
    std::string line;
    const char* sentence;
  };
  // The first line stops before the object id and is unreadable, unlike a line that has an id but
  // no name, which is merely skipped. The rest fail on the size alone: a sign, a suffix, a plus
  // without digits, and 2^64, one more than 64 bits can hold.
  const Case cases[] = {
      {"-rw-r--r-- 1 2025-01-14 16:42:07 CEST", kEntryUnreadable},
      {"-rw-r--r-- -12 2025-01-14 16:42:07 CEST 1d name", kEntrySizeUnreadable},
      {"-rw-r--r-- 12k 2025-01-14 16:42:07 CEST 1d name", kEntrySizeUnreadable},
      {"-rw-r--r-- + 2025-01-14 16:42:07 CEST 1d name", kEntrySizeUnreadable},
      {"-rw-r--r-- 18446744073709551616 2025-01-14 16:42:07 CEST 1d name", kEntrySizeUnreadable},
  };
  for (const auto& c : cases) {
    // The bad line stands between two good ones, so neither stopping early nor skipping it would
    // pass.
    auto parsed = parse_snapshot_entries(good + c.line + "\n" + good, "");
    ASSERT_FALSE(parsed.ok()) << c.line;
    EXPECT_EQ(parsed.error(), c.sentence) << c.line;
  }
  // 2^64 - 1 is the largest size that fits and must be kept exactly. The date, time and zone
  // columns are "d t z" here: their form is not checked, only their place.
  auto largest = parse_snapshot_entries("-rw-r--r-- 18446744073709551615 d t z 1d big\n", "");
  ASSERT_TRUE(largest.ok());
  EXPECT_EQ(largest->at(0).size, UINT64_MAX);
}

TEST(SafeRelativePath, AllowsEmptyAndDotComponentsOnly) {
  // Only a component that is exactly ".." is refused, so "..a/b.." and "..." pass. A backslash is
  // an ordinary character, and the empty path stands for the root.
  for (const char* ok : {"", "Documents", "Documents/Reports", "./Documents", "Documents//Reports/", ".", "a/./b",
                         "..a/b..", "...", "with\\back"}) {
    auto safe = safe_relative_path(ok);
    ASSERT_TRUE(safe.ok()) << ok;
    // The path comes back unchanged. Dots and double slashes are not tidied away, so callers must
    // cope with them.
    EXPECT_EQ(*safe, ok);
  }
  // "a/../b" would stay inside the folder but is refused too: the rule looks at components and
  // does not resolve them. A leading slash is refused however many follow it.
  for (const char* bad : {"/Users", "..", "Documents/../..", "a/..", "../a", "a/../b", "//a"}) {
    auto safe = safe_relative_path(bad);
    ASSERT_FALSE(safe.ok()) << bad;
    EXPECT_EQ(safe.error(), kSnapshotPathInvalid);
  }
}

TEST(SummarizeSnapshotDiff, CountsInTheTableOrder) {
  // The engine's compact form, eight counters per member.
  const std::string engine =
      R"({"fileEntries":{"added":3,"removed":0,"modified":2,"sameContentButDifferentMetadata":1,)"
      R"("sameContentButDifferentMode":1,"sameContentButDifferentModificationTime":0,)"
      R"("sameContentButDifferentUserOwner":0,"sameContentButDifferentGroupOwner":0},)"
      R"("directoryEntries":{"added":0,"removed":1,"modified":4,"sameContentButDifferentMetadata":5,)"
      R"("sameContentButDifferentMode":0,"sameContentButDifferentModificationTime":5,)"
      R"("sameContentButDifferentUserOwner":0,"sameContentButDifferentGroupOwner":0}})";
  const std::string all_zero = "No content changes between the latest two recovery points.";
  struct Case {
    std::string out;
    std::string summary;
  };
  // Three outcomes are covered. JSON with counts above zero gives the list, files before folders,
  // with zeros left out. JSON of another shape, or with counters that are not whole unsigned
  // numbers, gives the no-changes sentence. Text that is not JSON comes back trimmed, so blank
  // output gives an empty string.
  const Case cases[] = {
      {engine,
       "Added files: 3 \xC2\xB7 Modified files: 2 \xC2\xB7 File metadata changes: 1 \xC2\xB7 Removed folders: 1 "
       "\xC2\xB7 Modified folders: 4 \xC2\xB7 Folder metadata changes: 5"},
      {R"({"fileEntries":{"added":3},"directoryEntries":{"removed":1}})",
       "Added files: 3 \xC2\xB7 Removed folders: 1"},
      {R"({"fileEntries":{"added":0,"removed":0},"directoryEntries":{}})", all_zero},
      {"{}", all_zero},
      {"[1,2]", all_zero},
      {"7", all_zero},
      {R"({"fileEntries":{"added":-1,"removed":2.5,"modified":"3","sameContentButDifferentMetadata":null},)"
       R"("directoryEntries":[1]})",
       all_zero},
      {R"({"fileEntries":{"added":18446744073709551615}})", "Added files: 18446744073709551615"},
      {R"({"fileEntries":{"added":18446744073709551616}})", all_zero},
      {"  \n\t", ""},
      {"", ""},
      {"  the engine's own words\r\n", "the engine's own words"},
      {"{\"fileEntries\":", "{\"fileEntries\":"},
  };
  for (const auto& c : cases) EXPECT_EQ(summarize_snapshot_diff(c.out), c.summary) << c.out;
}

// Scripted engine, a fixed clock at 2025-01-14 16:42:07 UTC.
class RecoveryPointTest : public testing::ProtectionTest {
 protected:
  // The zone is pinned because restore folder names contain the local time; at 16:42:07 UTC they
  // end in "16-42-07".
  void SetUp() override {
    ProtectionTest::SetUp();
    env_.set("TZ", "UTC0");
    ::tzset();
  }
  void TearDown() override {
    ProtectionTest::TearDown();
    ::tzset();  // after env_ puts TZ back
  }

  // The state reads the fixture's own clock_, so advancing it later also changes the time seen by
  // a state already built. The caller must let go of the state before the fixture ends.
  std::unique_ptr<AppState> fixed_state(AppConfig config = {}) {
    fs::create_directories(dir_ / "data");
    return std::make_unique<AppState>(AppPaths::under(dir_ / "data", dir_ / "cache"), std::move(config),
                                      testing::stand_in_engine(), clock_, keyring_);
  }

  // Two recovery points: "aa11" (root kaa11) and "BB22" (root kBB22).
  std::string two_points() {
    // The ids differ in letter case on purpose: they are matched exactly, so "AA11" does not find
    // "aa11".
    return engine_list({engine_snapshot("aa11", "/src", "2026-03-01T10:00:00Z"),
                        engine_snapshot("BB22", "/src", "2026-03-02T10:00:00Z")});
  }

  // The command words of the runs so far, without the common arguments.
  std::vector<std::string> commands(const AppState& state) {
    // A run with a single word gives just that word; at(0) throws on an empty one instead of
    // reading past the end.
    std::vector<std::string> out;
    for (const auto& w : engine_words(state)) out.push_back(w.size() >= 2 ? w[0] + " " + w[1] : w.at(0));
    return out;
  }

  time::FixedClock clock_{time::TimePoint(std::chrono::seconds(1736872927))};
};

TEST_F(RecoveryPointTest, ListsAFolderOfTheRootObject) {
  // Two answers are needed because the recovery-point list runs first: it turns the id into the
  // root object that ls is given.
  script({answer(two_points()),
          answer("drwxr-xr-x 0 2024-05-01 10:20:30 +0200 k1f2e3 Sub/\n-rw-r--r-- 3 2024-05-01 10:20:30 +0200 ab a\n")});
  auto state = fixed_state();
  auto listed = list_snapshot_entries(*state, "BB22", "Documents/./x/");
  ASSERT_TRUE(listed.ok()) << listed.error();
  ASSERT_EQ(listed->size(), 2u);
  // The requested path is kept as typed and joined with one more slash, hence the double slash
  // before "Sub".
  EXPECT_EQ(listed->at(0).relative_path, "Documents/./x//Sub");
  EXPECT_EQ(engine_words(*state),
            (std::vector<Words>{{"snapshot", "list", "--json"},
                                {"ls", "kBB22/Documents/./x/", "--long", "--show-object-id"}}));

  // The root is listed by the object id alone.
  clear_log();
  script({answer(two_points()), answer("")});
  ASSERT_TRUE(list_snapshot_entries(*state, "aa11", "").ok());
  // For an empty path no slash may follow the object id.
  EXPECT_EQ(engine_words(*state).at(1), (Words{"ls", "kaa11", "--long", "--show-object-id"}));
}

TEST_F(RecoveryPointTest, ComparesRootObjectsAndNamesTheMissingPoint) {
  auto state = fixed_state();
  script({answer(two_points()), answer(R"({"fileEntries":{"added":3},"directoryEntries":{"removed":1}})")});
  auto compared = compare_snapshots(*state, "aa11", "BB22");
  ASSERT_TRUE(compared.ok()) << compared.error();
  // Compared as compact text, so the key names and their order are part of the check.
  EXPECT_EQ(json::to_compact(to_json(*compared)),
            R"({"olderSnapshotId":"aa11","newerSnapshotId":"BB22","summary":"Added files: 3 )"
            "\xC2\xB7"
            R"( Removed folders: 1"})");
  EXPECT_EQ(compared->summary, "Added files: 3 \xC2\xB7 Removed folders: 1");
  // diff receives the root objects kaa11 and kBB22, older first, not the recovery-point ids.
  // Swapping them would turn added files into removed ones.
  EXPECT_EQ(engine_words(*state).at(1), (Words{"diff", "kaa11", "kBB22", "--stats-only"}));

  // The same point twice is compared with itself; empty output says so.
  clear_log();
  // Blank output is reduced to an empty summary, and compare_snapshots puts its own sentence in
  // its place. That sentence says "these", not "the latest two", because the two points can be any
  // chosen pair.
  script({answer(two_points()), answer("\n")});
  compared = compare_snapshots(*state, "aa11", "aa11");
  ASSERT_TRUE(compared.ok());
  EXPECT_EQ(compared->summary, "No content changes between these recovery points.");

  struct Case {
    const char* older;
    const char* newer;
    const char* sentence;
  };
  // In the second row both points are missing and the older one is named, so it is looked up
  // first. The third differs from a real id only in letter case.
  const Case cases[] = {{"aa11", "cc33", "The newer recovery point is no longer available."},
                        {"cc33", "dd44", "The older recovery point is no longer available."},
                        {"AA11", "BB22", "The older recovery point is no longer available."}};
  for (const auto& c : cases) {
    clear_log();
    script({answer(two_points())});
    auto missing = compare_snapshots(*state, c.older, c.newer);
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error(), c.sentence);
    // The list ran, but diff must not start when either point is missing.
    EXPECT_EQ(commands(*state), (std::vector<std::string>{"snapshot list"}));
  }
}

// Every refusal comes before the engine lists, compares or restores, and
// before anything is made in the destination.
TEST_F(RecoveryPointTest, BadInputIsRefusedBeforeTheEngineRunsOrAnythingIsWritten) {
  const std::string dest = folder("dest");
  const std::string docs = folder("home/Documents");
  const std::string repo = folder("drive/Repository");
  folder("drive/Repository/inner");
  folder("home/Documents/inside");
  AppConfig config;
  config.sources = {docs};
  config.repository_path = repo;
  auto state = fixed_state(config);
  // The length is given because a string built from the bare literal would end at the NUL and hold
  // just "a".
  const std::string nul("a\0b", 3);

  // Inside this test, entry is the enumerator and hides the helper function of the same name.
  enum Command { list, restore, entry };
  struct Case {
    Command command;
    std::string id;
    std::string path;  // relative path
    std::string destination;
    std::string sentence;
    // Tells refusals made on the arguments alone from those that first need the engine's list.
    bool lists_points;  // the recovery-point list runs first
  };
  const std::string valid = "The selected snapshot identifier is not valid.";
  const std::string bad_path = kSnapshotPathInvalid;
  const std::string gone = kSnapshotGone;
  // The rows fix the order of the tests. Listing checks the id's form, then the path, then
  // membership. Restoring a whole point checks form, membership, then destination. Restoring an
  // entry starts with the path, which may not be empty, and leaves the id to membership. A NUL in
  // the path is noticed only when the second engine run cannot start.
  const Case cases[] = {
      {list, "ab-12", "", "", valid, false},
      {list, "ab/12", "", "", valid, false},
      {list, "zz", "..", "", valid, false},  // the identifier is tested first
      {list, "aa11", "..", "", bad_path, false},
      {list, "aa11", "/etc", "", bad_path, false},
      {list, "aa11", "a/../../b", "", bad_path, false},
      {list, "", "", "", gone, true},
      {list, "aa1", "", "", gone, true},  // short: only membership tells
      {list, "aa11", nul, "", sentences::kEngineCouldNotStart, true},
      {restore, "aa11 ", "", dest, valid, false},
      {restore, "cc33", "", dest, gone, true},
      {restore, "aa11", "", dir_.string() + "/missing", "The selected restore destination is no longer available.", true},
      {restore, "aa11", "", dest + nul, "The selected restore destination is no longer available.", true},
      {restore, "aa11", "", docs, "Choose a restore destination outside the protected folders.", true},
      {restore, "aa11", "", docs + "/inside", "Choose a restore destination outside the protected folders.", true},
      {restore, "aa11", "", repo, "Choose a restore destination outside the backup repository.", true},
      {restore, "aa11", "", repo + "/inner", "Choose a restore destination outside the backup repository.", true},
      {entry, "aa11", "..", dest, bad_path, false},
      {entry, "aa11", "/abs", dest, bad_path, false},
      {entry, "aa11", "", dest, "Choose a file or folder inside the recovery point.", false},
      {entry, "not-hex", "a", dest, gone, true},  // the form is not tested here
      {entry, "aa11", "a", dir_.string() + "/missing", "The selected restore destination is no longer available.", true},
      {entry, "aa11", "a", dest + "/../dest/x", "The selected restore destination is no longer available.", true},
      {entry, "aa11", "a", docs, "Choose a destination outside protected data and repositories.", true},
      {entry, "aa11", "a", repo + "/inner", "Choose a destination outside protected data and repositories.", true},
      {entry, "aa11", nul, dest, sentences::kEngineCouldNotStart, true},
  };
  // Collects the paths below a folder at any depth. It would notice a new or removed file or
  // folder, but not changed contents.
  const auto listing = [](const std::string& root) {
    std::vector<std::string> names;
    for (const auto& e : fs::recursive_directory_iterator(root)) names.push_back(e.path().string());
    return names;
  };
  // Taken after the fixture folders exist and before the first row runs, then compared once after
  // all rows.
  const auto before_dest = listing(dest), before_docs = listing(docs), before_repo = listing(repo);
  for (const auto& c : cases) {
    // The number is the enumerator: 0 for list, 1 for restore, 2 for entry.
    const std::string label = std::to_string(c.command) + " " + c.id + " " + c.path + " " + c.destination;
    clear_log();
    script({answer(two_points())});
    // The three calls do not share a result type, so each is brought to this one. It starts as a
    // success, and a listing that wrongly succeeds stays one and fails the check below.
    Result<std::string, std::string> outcome = std::string();
    if (c.command == list) {
      auto listed = list_snapshot_entries(*state, c.id, c.path);
      outcome = listed ? Result<std::string, std::string>(std::string()) : err(listed.error());
    } else if (c.command == restore) {
      outcome = restore_snapshot(*state, c.id, c.destination);
    } else {
      outcome = restore_snapshot_entry(*state, c.id, c.path, c.destination);
    }
    ASSERT_FALSE(outcome.ok()) << label;
    EXPECT_EQ(outcome.error(), c.sentence) << label;
    // At most the list may have run. A second command would mean that ls or a restore was started
    // for a refused request.
    EXPECT_EQ(commands(*state), c.lists_points ? std::vector<std::string>{"snapshot list"} : std::vector<std::string>{})
        << label;
  }
  // This also covers the NUL path with a valid destination: even there no restore folder may be
  // left behind.
  EXPECT_EQ(listing(dest), before_dest);
  EXPECT_EQ(listing(docs), before_docs);
  EXPECT_EQ(listing(repo), before_repo);
}

TEST_F(RecoveryPointTest, RestoreFolderIsMadeExclusivelyBesideProtectedFolders) {
  const std::string home = folder("home");
  const std::string docs = folder("home/Documents");
  AppConfig config;
  config.sources = {docs};
  // The repository lies in home as well, so home is the parent of both a protected folder and the
  // repository and must still be accepted.
  config.repository_path = folder("home/Repository");
  auto state = fixed_state(config);
  const std::string whole = home + "/Vyr Restore 2025-01-14 16-42-07";
  const std::string selective = home + "/Vyr Selective Restore 2025-01-14 16-42-07";

  // The parent of a protected folder is a fine destination, also through a link.
  fs::create_directory_symlink(home, dir_ / "home-link");
  // The destination is given through a link, but the returned path is expected below the real
  // folder: links are resolved before the path is used.
  script({answer(two_points()), answer("")});
  auto restored = restore_snapshot(*state, "aa11", (dir_ / "home-link").string());
  ASSERT_TRUE(restored.ok()) << restored.error();
  EXPECT_EQ(*restored, whole);
  EXPECT_EQ(engine_words(*state).at(1),
            (Words{"snapshot", "restore", "kaa11", whole, "--write-files-atomically", "--skip-owners"}));
  struct stat st {};
  // lstat() does not follow links, so this proves that a real directory was made at the name.
  ASSERT_EQ(::lstat(whole.c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));

  // A second restore in the same second, and a link planted at the name: both
  // refused, nothing written through the link.
  const std::string elsewhere = folder("elsewhere");
  // The link leads to an existing empty folder. Accepting whatever directory is found at the name
  // would restore into it.
  fs::create_directory_symlink(elsewhere, selective);
  // The clock has not moved, so both names are taken: whole by the restore above, selective by the
  // link. Making the folder must fail on either kind instead of reusing it.
  for (const auto& [kind, path] : {std::pair{"whole", whole}, std::pair{"entry", selective}}) {
    clear_log();
    script({answer(two_points())});
    auto again = std::string(kind) == "whole" ? restore_snapshot(*state, "aa11", home)
                                              : restore_snapshot_entry(*state, "aa11", "Sub/file", home);
    ASSERT_FALSE(again.ok()) << kind;
    EXPECT_EQ(again.error(), "Vyr could not create the restore folder: File exists") << kind;
    // The folder is made before the restore command starts, so when that fails the engine has only
    // listed.
    EXPECT_EQ(commands(*state), (std::vector<std::string>{"snapshot list"})) << kind;
  }
  EXPECT_TRUE(fs::is_empty(elsewhere));
  // Removes the link itself, not the folder it leads to, and frees the name for the next restore
  // in the same second.
  fs::remove(selective);

  // An entry lands under its own name; "." names the root and leaves the
  // new, empty folder behind.
  clear_log();
  script({answer(two_points()), answer("")});
  auto one = restore_snapshot_entry(*state, "aa11", "Sub/Deeper/", home);
  ASSERT_TRUE(one.ok()) << one.error();
  // The trailing slash of "Sub/Deeper/" is ignored when the target is named, so the last real
  // component, Deeper, is used. The engine still gets the path with its slash.
  EXPECT_EQ(*one, selective + "/Deeper");
  EXPECT_EQ(engine_words(*state).at(1), (Words{"snapshot", "restore", "kaa11/Sub/Deeper/", selective + "/Deeper",
                                               "--write-files-atomically", "--skip-owners"}));
  // The previous restore now holds the name for second 07. Without this step the next call would
  // fail with "File exists" before reaching the rule under test.
  clock_.advance(std::chrono::seconds(1));
  clear_log();
  script({answer(two_points())});
  // "./." is not empty and has only allowed components, so it passes the early checks. It is
  // refused later, when no component is left to name the target.
  auto dot = restore_snapshot_entry(*state, "aa11", "./.", home);
  ASSERT_FALSE(dot.ok());
  EXPECT_EQ(dot.error(), kSnapshotPathInvalid);
  EXPECT_TRUE(fs::is_empty(home + "/Vyr Selective Restore 2025-01-14 16-42-08"));
  EXPECT_EQ(commands(*state), (std::vector<std::string>{"snapshot list"}));
}

}  // namespace
}  // namespace vyr::core
