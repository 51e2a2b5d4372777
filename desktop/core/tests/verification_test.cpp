// Verification: the engine's verify line, and verify_latest against scripted
// engine answers.
#include <gtest/gtest.h>

#include <climits>
#include <future>

#include "protection_support.hpp"
#include "vyr/core/jobs.hpp"
#include "vyr/core/sentences.hpp"
#include "vyr/core/verification.hpp"

namespace vyr::core {
namespace {

namespace fs = std::filesystem;

using testing::engine_list;
using testing::engine_snapshot;
using testing::answer;
using testing::Step;
using testing::verify_line;
using testing::Words;
using namespace std::chrono_literals;

// Each row feeds raw engine output to parse_verify_output. Together the rows pin down a search
// from the last line upwards: a line that does not read as a verify result is passed over whole,
// and the first one that does is the answer. The call fails only when no line reads.
TEST(VerifyOutput, Table) {
  struct Case {
    const char* name;
    std::string output;
    std::optional<KopiaVerifyLine> expected;  // none: unreadable
  };
  // Three files and 300 bytes read, none of the three expected totals reported, and two errors.
  // Many rows put this line above a bad one, so getting exactly these numbers back proves that the
  // bad line was dropped and that none of its members were merged in.
  const KopiaVerifyLine full{KopiaVerifyStats{3, 300, {}, {}, {}}, 2};
  // Counts are strict unsigned 64-bit integers: -1 and even 1.0 make their line unreadable, and so
  // does 18446744073709551616, one above the maximum. That last row has no line above to fall back
  // on, so its result is an error. A missing or null member is different: the line still reads,
  // with that part left empty.
  const std::vector<Case> cases = {
      {"one line", R"({"errorCount":2,"stats":{"readFileCount":3,"readBytes":300}})", full},
      {"extra members ignored", R"({"x":[1],"errorCount":2,"stats":{"readFileCount":3,"readBytes":300,"y":1}})",
       full},
      {"progress text after it", "{\"errorCount\":2,\"stats\":{\"readFileCount\":3,\"readBytes\":300}}\nFinished.\n",
       full},
      {"CRLF and spaces", "  {\"errorCount\":2,\"stats\":{\"readFileCount\":3,\"readBytes\":300}} \r\n\r\n", full},
      {"last readable line wins",
       "{\"errorCount\":9,\"stats\":{\"readFileCount\":1,\"readBytes\":1}}\n"
       "{\"errorCount\":2,\"stats\":{\"readFileCount\":3,\"readBytes\":300}}\n",
       full},
      {"empty object reads, without stats", "{}\n", KopiaVerifyLine{}},
      {"null members mean none", R"({"errorCount":null,"stats":null})", KopiaVerifyLine{}},
      {"no errorCount", R"({"stats":{"readFileCount":3,"readBytes":300}})",
       KopiaVerifyLine{KopiaVerifyStats{3, 300, {}, {}, {}}, std::nullopt}},
      {"negative errorCount skipped for the line above",
       "{\"errorCount\":2,\"stats\":{\"readFileCount\":3,\"readBytes\":300}}\n{\"errorCount\":-1}\n", full},
      {"fractional errorCount skipped",
       "{\"errorCount\":2,\"stats\":{\"readFileCount\":3,\"readBytes\":300}}\n{\"errorCount\":1.0}\n", full},
      {"stats without readBytes skipped",
       "{\"errorCount\":2,\"stats\":{\"readFileCount\":3,\"readBytes\":300}}\n{\"stats\":{\"readFileCount\":1}}\n",
       full},
      {"stats of another type skipped",
       "{\"errorCount\":2,\"stats\":{\"readFileCount\":3,\"readBytes\":300}}\n{\"stats\":[]}\n", full},
      {"repeated member skipped",
       "{\"errorCount\":2,\"stats\":{\"readFileCount\":3,\"readBytes\":300}}\n{\"errorCount\":0,\"errorCount\":0}\n",
       full},
      {"trailing characters after the value skipped",
       "{\"errorCount\":2,\"stats\":{\"readFileCount\":3,\"readBytes\":300}}\n{} x\n", full},
      {"JSON of another shape skipped", "{\"errorCount\":2,\"stats\":{\"readFileCount\":3,\"readBytes\":300}}\n[1]\n7\n",
       full},
      {"invalid UTF-8 around it", "\xff\xfe\n{\"errorCount\":2,\"stats\":{\"readFileCount\":3,\"readBytes\":300}}\n\xc3",
       full},
      {"largest counts", R"({"errorCount":18446744073709551615,"stats":{"readFileCount":0,"readBytes":0}})",
       KopiaVerifyLine{KopiaVerifyStats{0, 0, {}, {}, {}}, UINT64_MAX}},
      {"count over 64 bits", R"({"errorCount":18446744073709551616})", std::nullopt},
      {"nothing", "", std::nullopt},
      {"only progress text", "Verifying...\nFinished processing 3 objects.\n", std::nullopt},
  };
  // The row name is streamed into each check because one loop runs the whole table. A failed
  // ASSERT leaves the test at once, so later rows are not tried.
  for (const auto& c : cases) {
    auto line = parse_verify_output(c.output);
    if (!c.expected) {
      // This has to stop the test on failure, since error() on the next line is meaningful only
      // for a failed result.
      ASSERT_FALSE(line.ok()) << c.name;
      EXPECT_EQ(line.error(), "Vyr could not understand the verification result.") << c.name;
    } else {
      // Guards the dereference below, which needs a result that holds a value.
      ASSERT_TRUE(line.ok()) << c.name;
      EXPECT_EQ(*line, *c.expected) << c.name;
    }
  }
}

// Compares what the engine says it read with what it says the point holds. Reading less than
// expected still stands, because identical files may be read once: 1 file and 10 bytes pass for a
// point of 3 files and 30 bytes. Reading nothing from a point with files, or more than it can
// hold, does not.
TEST(UnprovenVerification, Table) {
  struct Case {
    const char* name;
    KopiaVerifyStats stats;  // read files, read bytes, expected objects, files, bytes
    int verdict;             // 0 stands, 1 read nothing, 2 contradicts
  };
  // The upper bound comes from the object count. With 4 objects and 2 files, taking off the files
  // and one root folder leaves 4 - 2 - 1 = 1 object that may be a link read as a file. So up to 3
  // files and 20 + PATH_MAX bytes stand, while a fourth file or one more byte contradicts. Without
  // an object count no link is allowed for, so 3 files against 2 already contradict.
  const std::vector<Case> cases = {
      {"no totals reported", {0, 0, {}, {}, {}}, 0},
      {"everything read once", {2, 20, 3, 2, 20}, 0},
      {"three copies of one file read once", {1, 10, 4, 3, 30}, 0},
      {"empty point", {0, 0, 1, 0, 0}, 0},
      {"no root summary", {5, 50, 0, 0, 0}, 0},
      {"a link read as a file with its target", {3, 20 + PATH_MAX, 4, 2, 20}, 0},
      {"files but nothing read", {0, 0, 3, 2, 20}, 1},
      {"files read but no bytes", {2, 0, 3, 2, 20}, 1},
      {"more files than objects allow", {4, 20, 4, 2, 20}, 2},
      {"more bytes than links allow", {3, 21 + PATH_MAX, 4, 2, 20}, 2},
      {"no folder among the objects", {2, 20, 2, 2, 20}, 2},
      {"object count missing: no links", {2, 20, {}, 2, 20}, 0},
      {"object count missing, one file too many", {3, 20, {}, 2, 20}, 2},
  };
  // Both sentences are compared in full, with the folder passed to the call in its place, because
  // this text is what reaches the user.
  const std::string read_nothing =
      "The backup engine read nothing back from the recovery point of /f, so Vyr did not mark it recoverable.";
  const std::string contradicts =
      "The backup engine reported reading more from the recovery point of /f than it holds, so Vyr did not mark it "
      "recoverable.";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // An empty result means there is no objection; otherwise the result is the sentence to report.
    auto got = unproven_verification(c.stats, "/f");
    if (c.verdict == 0) {
      EXPECT_EQ(got, std::nullopt);
    } else {
      EXPECT_EQ(got, c.verdict == 1 ? read_nothing : contradicts);
    }
  }
}

// Sets up a repository folder, two source folders and an already stored verification record. The
// tests use that record to tell whether a run replaced it or left it alone.
class VerifyTest : public testing::ProtectionTest {
 protected:
  // The base set-up must run first, because it creates the temporary folder the paths belong to.
  void SetUp() override {
    ProtectionTest::SetUp();
    repo_ = folder("drive/Vyr Repository");
    a_ = folder("home/A");
    b_ = folder("home/B");
  }
  // Builds a state whose settings already hold earlier_, so a test of a failed or cancelled run
  // can check that the record survived.
  std::unique_ptr<AppState> state_for(std::vector<std::string> sources) {
    AppConfig c;
    c.repository_path = repo_;
    c.sources = std::move(sources);
    c.last_verification = earlier_;
    return make_state(c);
  }
  // The exact argument list expected for one point. The 100 percent makes the engine read back the
  // content of every file instead of a sample.
  static Words verify_words(const std::string& id) {
    return {"snapshot", "verify", id, "--verify-files-percent=100", "--json"};
  }
  // Newest first once sorted: "other" (no longer protected), a2, b1, a1.
  std::string list_ab() const {
    // Listed oldest first on purpose: taking the first row of a folder would pick a1 instead of
    // a2. The row for /gone is the newest of all, which separates "newest in the list" from
    // "newest of a protected folder".
    return engine_list({engine_snapshot("a1", a_, "2026-03-01T09:00:00Z"),
                        engine_snapshot("b1", b_, "2026-03-02T09:00:00Z"),
                        engine_snapshot("a2", a_, "2026-03-03T09:00:00Z"),
                        engine_snapshot("other", "/gone", "2026-03-04T09:00:00Z")});
  }

  // The engine's line with the point's expected totals
  // (snapshot/snapshotfs/snapshot_verifier.go VerifierStats).
  static std::string totals_line(std::uint64_t files, std::uint64_t bytes, std::uint64_t objects,
                                 std::uint64_t expected_files, std::uint64_t expected_bytes) {
    // The error count is fixed at 0, so a test using this line can fail only on the totals, not on
    // reported errors.
    return "{\"stats\":{\"readFileCount\":" + std::to_string(files) + ",\"readBytes\":" + std::to_string(bytes) +
           ",\"expectedTotalObjectCount\":" + std::to_string(objects) +
           ",\"expectedTotalFileCount\":" + std::to_string(expected_files) +
           ",\"expectedTotalBytes\":" + std::to_string(expected_bytes) + "},\"errorCount\":0}\n";
  }
  // The line of a run asked for a point that is gone: the one error is the
  // walker's enqueue failure (cli/command_snapshot_verify.go loadSnapIDManifests).
  static std::string gone_line() {
    // Reports one error and nothing read, so by itself it looks like a content error. Only a
    // second look at the list tells the two apart.
    return "{\"stats\":{\"readFileCount\":0,\"readBytes\":0},\"errorCount\":1,\"errorStrings\":"
           "[\"found 0 of the 1 requested snapshot IDs to verify\"]}\n";
  }

  // Its id and date match no point in the scripted lists, so it cannot be mistaken for a new
  // result.
  const VerificationRecord earlier_{"old", {"old"}, "2026-01-01T00:00:00+00:00", 1, 1, 0};
  std::string repo_, a_, b_;
};

TEST_F(VerifyTest, VerifiesEachFolderNewestPointInFolderOrder) {
  auto state = state_for({a_, b_});
  // Answers are used up in call order: the list, then a2, then b1. Progress text stands before one
  // result line and after the other, so both must be tolerated in a real run as well.
  script({answer(list_ab()), answer("progress\n" + verify_line(0, 3, 300)), answer(verify_line(0, 4, 400) + "done\n")});
  auto record = verify_latest(*state);
  ASSERT_TRUE(record.ok()) << record.error();
  EXPECT_EQ(record->snapshot_id, "other");  // the newest of the whole list
  EXPECT_EQ(record->snapshot_ids, (std::vector<std::string>{"a2", "b1"}));
  // Sums over both folders: 3 + 4 files here, and 300 + 400 bytes below.
  EXPECT_EQ(record->files_checked, 7u);
  EXPECT_EQ(record->bytes_checked, 700u);
  EXPECT_EQ(record->error_count, 0u);
  // The full command history shows one list call and one verify call per folder; the older a1 and
  // the unprotected point are not verified.
  EXPECT_EQ(engine_words(*state),
            (std::vector<Words>{{"snapshot", "list", "--json"}, verify_words("a2"), verify_words("b1")}));

  // Read back from disk, because a record that existed only in memory would be lost at the next
  // start.
  const AppConfig saved = on_disk(*state);
  EXPECT_EQ(saved.last_verification, *record);
  ASSERT_EQ(saved.activity.size(), 1u);
  EXPECT_EQ(saved.activity[0].trigger, "manual-verification");
  EXPECT_EQ(saved.activity[0].status, "completed");
  EXPECT_EQ(saved.activity[0].message, "Latest recovery points for all protected folders verified");
}

// Whatever goes wrong, three things must hold: the caller gets the sentence, the activity entry is
// marked failed with that same sentence, and the stored record stays as it was.
TEST_F(VerifyTest, FailuresLeaveTheEarlierRecord) {
  struct Case {
    const char* name;
    std::vector<std::string> sources;
    std::vector<Step> steps;
    std::size_t runs;  // engine invocations expected
    std::string sentence;
  };
  // Content errors do not end the run, so the remaining folders are still checked and the counts
  // added, stopping at the maximum: UINT64_MAX + 5 stays 18446744073709551615 instead of wrapping
  // to 4. Other failures end it at once. The run counts show this: exit 1 with errors for two
  // folders takes list, verify, list, verify = 4, while exit 2 takes list and verify = 2, with no
  // second list and its line ignored.
  const std::vector<Case> cases = {
      {"errors in one folder, all folders run",
       {a_, b_},
       {answer(list_ab()), answer(verify_line(3, 3, 300)), answer(verify_line(0, 4, 400))},
       3,
       "Verification found 3 content errors. The recovery points are not marked recoverable."},
      {"one error, same wording", {a_}, {answer(list_ab()), answer(verify_line(1, 3, 300))}, 2,
       "Verification found 1 content errors. The recovery points are not marked recoverable."},
      {"saturating error total",
       {a_, b_},
       {answer(list_ab()), answer(verify_line(UINT64_MAX, 1, 1)), answer(verify_line(5, 1, 1))},
       3,
       "Verification found 18446744073709551615 content errors. The recovery points are not marked recoverable."},
      {"folder without a recovery point, nothing run",
       {a_, b_, folder("home/C")},
       {answer(list_ab())},
       1,
       "Create a backup for every protected folder before running verification. Missing recovery point for " +
           (dir_ / "home/C").string() + "."},
      {"empty list", {a_}, {answer("[]\n")}, 1, "Create a backup before running verification."},
      {"unreadable list", {a_}, {answer("[{]\n")}, 1, "Vyr could not understand the snapshot history."},
      {"no stats", {a_}, {answer(list_ab()), answer("{}\n")}, 2,
       "The verification result did not include content evidence."},
      {"no JSON line", {a_}, {answer(list_ab()), answer("Finished.\n")}, 2,
       "Vyr could not understand the verification result."},
      // An exit-1 run is followed by a list read again, to tell a point
      // removed meanwhile from a failure.
      {"engine failure", {a_}, {answer(list_ab()), {1, "", "snapshot not found\n"}, answer(list_ab())}, 3,
       "Backup engine: snapshot not found"},
      {"point removed after the list was read",
       {a_, b_},
       {answer(list_ab()), {1, gone_line(), "found 0 of the 1 requested snapshot IDs to verify\n"},
        answer(engine_list({engine_snapshot("b1", b_, "2026-03-02T09:00:00Z")}))},
       3,
       "The recovery point of " + a_ + " was removed from the repository before Vyr could verify it."},
      {"list unreadable after the failure: the engine's sentence",
       {a_},
       {answer(list_ab()), {1, gone_line(), "found 0 of the 1 requested snapshot IDs to verify\n"}, {1, "", "offline\n"}},
       3,
       "Verification found 1 content errors. The recovery points are not marked recoverable."},
      {"nothing read from a point that holds files",
       {a_},
       {answer(list_ab()), answer(totals_line(0, 0, 3, 2, 20))},
       2,
       "The backup engine read nothing back from the recovery point of " + a_ + ", so Vyr did not mark it recoverable."},
      {"more read than the point holds",
       {a_, b_},
       {answer(list_ab()), answer(totals_line(3, 30, 3, 2, 20))},
       2,
       "The backup engine reported reading more from the recovery point of " + a_ +
           " than it holds, so Vyr did not mark it recoverable."},
      // The engine exits 1 when it finds errors and still prints its line.
      {"exit 1 with errors: both folders run, then the count",
       {a_, b_},
       {answer(list_ab()), {1, verify_line(1, 2, 20), "failed on x: hash mismatch\nencountered 1 errors\n"},
        answer(list_ab()), answer(verify_line(0, 4, 400))},
       4,
       "Verification found 1 content errors. The recovery points are not marked recoverable."},
      {"exit 1 with a line of no errors is the engine's failure",
       {a_},
       {answer(list_ab()), {1, verify_line(0, 2, 20), "unable to open repository\n"}, answer(list_ab())},
       3,
       "Backup engine: unable to open repository"},
      {"exit 1 without a line is the engine's failure",
       {a_},
       {answer(list_ab()), {1, "Enter password to open repository: ", "get password: no terminal\n"},
        answer(list_ab())},
       3,
       "Backup engine: get password: no terminal"},
      {"exit 2 with errors is the engine's failure",
       {a_},
       {answer(list_ab()), {2, verify_line(3, 2, 20), "crashed\n"}},
       2,
       "Backup engine: crashed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto state = state_for(c.sources);
    // The rows share one temporary folder and one log, so without this the run count would include
    // the invocations of earlier rows.
    clear_log();
    script(c.steps);
    auto record = verify_latest(*state);
    ASSERT_FALSE(record.ok());
    EXPECT_EQ(record.error(), c.sentence);
    EXPECT_EQ(logged_count(), c.runs);
    const AppConfig saved = on_disk(*state);
    EXPECT_EQ(saved.last_verification, earlier_);
    // Exactly one entry also shows that nothing carried over from the previous row, although the
    // data folder is the same.
    ASSERT_EQ(saved.activity.size(), 1u);
    EXPECT_EQ(saved.activity[0].status, "failed");
    EXPECT_EQ(saved.activity[0].message, c.sentence);
  }
}

// Two backups that end within one second: the engine trims trailing zeros,
// so "…:06.51Z" is newer than "…:06.5Z" although it sorts before it as text.
TEST_F(VerifyTest, NewerOfTwoPointsWithinOneSecondIsVerified) {
  auto state = state_for({a_});
  // As text the two times first differ at "Z" against "1", and "1" sorts lower, so a plain string
  // comparison would call the .5 point the newer one. The fractions have to be compared as
  // numbers.
  script({answer(engine_list({engine_snapshot("first", a_, "2026-03-05T09:00:06.5Z"),
                              engine_snapshot("second", a_, "2026-03-05T09:00:06.51Z")})),
          answer(verify_line(0, 1, 1))});
  auto record = verify_latest(*state);
  ASSERT_TRUE(record.ok()) << record.error();
  EXPECT_EQ(record->snapshot_id, "second");
  EXPECT_EQ(record->snapshot_ids, std::vector<std::string>{"second"});
  EXPECT_EQ(engine_words(*state).back(), verify_words("second"));
}

TEST_F(VerifyTest, TotalsSaturate) {
  auto state = state_for({a_, b_});
  // Plain addition would wrap here: the file total to 3 and the byte total to 4. Such small
  // numbers would look like a normal result, so both totals must stop at the maximum.
  script({answer(list_ab()), answer(verify_line(0, UINT64_MAX - 1, UINT64_MAX)), answer(verify_line(0, 5, 5))});
  auto record = verify_latest(*state);
  ASSERT_TRUE(record.ok()) << record.error();
  EXPECT_EQ(record->files_checked, UINT64_MAX);
  EXPECT_EQ(record->bytes_checked, UINT64_MAX);
}

// With nothing protected the run succeeds after the list call alone. The new record has no
// verified ids and zero totals but still names the newest point of the list, and it replaces the
// earlier record on disk.
TEST_F(VerifyTest, NoProtectedFoldersStoresAnEmptyRecord) {
  auto state = state_for({});
  script({answer(list_ab())});
  auto record = verify_latest(*state);
  ASSERT_TRUE(record.ok()) << record.error();
  EXPECT_EQ(record->snapshot_id, "other");
  EXPECT_TRUE(record->snapshot_ids.empty());
  EXPECT_EQ(record->files_checked, 0u);
  EXPECT_EQ(record->bytes_checked, 0u);
  EXPECT_EQ(logged_count(), 1u);
  EXPECT_EQ(on_disk(*state).last_verification, *record);
}

TEST_F(VerifyTest, RepositoryChecksComeBeforeTheEngine) {
  AppConfig none;
  none.sources = {a_};
  // No repository path is set, so the first check refuses the run although a source folder is
  // configured.
  auto state = make_state(none);
  auto r = verify_latest(*state);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Choose and create a backup destination first.");

  // Deleting the folder stands for an unplugged drive: the path is still configured but no longer
  // exists.
  fs::remove_all(repo_);
  auto unplugged = state_for({a_});
  r = verify_latest(*unplugged);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "The backup drive is not connected. Reconnect it and try again.");
  // Covers both refusals above, as the log is not cleared between them; not even the list command
  // may have run.
  EXPECT_EQ(logged_count(), 0u);
}

// A request that finds no engine process only sets the flag; the run stops
// at its next test point, before the second folder's engine run.
TEST_F(VerifyTest, CancelBetweenFolders) {
  auto state = state_for({a_, b_});
  // The one-second delay keeps the first verify run going long enough for the flag to be set while
  // it is active.
  script({answer(list_ab()), {0, verify_line(0, 3, 300), "", 1000}, answer(verify_line(0, 4, 400))});
  // The lambda borrows state, so the thread must end before state is destroyed. That holds even
  // when a check leaves the test early: running is declared later, is destroyed first, and the
  // destructor of a std::async future waits for its thread.
  auto running = std::async(std::launch::async, [&] { return verify_latest(*state); });
  // The list call is run 1 and the verify of a2 is run 2, so from here on the job is inside the
  // first folder.
  wait_for_engine_run(*state, 2);
  state->cancel_requested.store(true, std::memory_order_release);
  auto r = running.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), sentences::kJobCancelled);
  // The third scripted answer stays unused, which shows that b1 was not started.
  EXPECT_EQ(logged_count(), 2u);
  const AppConfig saved = on_disk(*state);
  EXPECT_EQ(saved.activity.at(0).status, "cancelled");
  // The first folder had verified without errors, yet a partial result is not stored.
  EXPECT_EQ(saved.last_verification, earlier_);
}

TEST_F(VerifyTest, CancelDuringAnEngineRun) {
  auto state = state_for({a_, b_});
  // Twenty seconds is longer than the ten-second wait below, so the job can finish in time only if
  // the running engine is really stopped.
  script({answer(list_ab()), {0, verify_line(0, 3, 300), "", 20000}, answer(verify_line(0, 4, 400))});
  auto running = std::async(std::launch::async, [&] { return verify_latest(*state); });
  wait_for_engine_run(*state, 2);
  // Unlike setting the flag directly, this call also has to reach the engine process that is
  // running now.
  ASSERT_TRUE(cancel_active_job(*state).ok());
  ASSERT_EQ(running.wait_for(10s), std::future_status::ready) << "the engine was not stopped";
  auto r = running.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), sentences::kJobCancelled);
  EXPECT_EQ(logged_count(), 2u);
  const AppConfig saved = on_disk(*state);
  EXPECT_EQ(saved.activity.at(0).status, "cancelled");
  EXPECT_EQ(saved.activity.at(0).message, sentences::kJobCancelled);
  EXPECT_EQ(saved.last_verification, earlier_);
  // The slot for the running engine must be empty again, so that a later cancel does not act on a
  // process that has already ended.
  EXPECT_TRUE(state->engine_child.empty());
}

}  // namespace
}  // namespace vyr::core
