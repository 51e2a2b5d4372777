// Loading and saving state.json: defaults, reader rules, legacy rewrite and
// the failure sentences.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <signal.h>

#include <algorithm>
#include <chrono>
#include <functional>
#include <thread>

#include "test_support.hpp"
#include "vyr/core/state_file.hpp"

namespace vyr::core {
namespace {

using testing::read_file;
using testing::write_file;
namespace fs = std::filesystem;

// Checks how state.json is loaded and saved, on real files under a temporary folder. Loading
// either returns a configuration, with defaults when the file is missing, or an error sentence
// whose opening tells reading, validation and saving failures apart. Saving writes a temporary
// file and renames it over the old one, so the tests watch the inode to detect a write and
// strays() to detect leftovers. Cases that depend on permission bits or sudden death run in forked
// children. One legacy activity message makes a load save as well.
class StateFileTest : public testing::CoreTest {
 protected:
  fs::path state() const { return dir_ / "data" / "state.json"; }
  void SetUp() override {
    CoreTest::SetUp();
    fs::create_directories(dir_ / "data");
  }
};

// Uses lstat, so a link is measured itself and not its target. A save renames a new file into
// place, which changes the inode even if the contents are the same; an equal inode therefore means
// that nothing was saved.
ino_t inode(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0);
  return st.st_ino;
}

// Holds the default retention values as a member without a comma, ending in the object's closing
// brace. The unknown-keys test cuts off that last character to add another key.
const std::string kRetention =
    R"("retention":{"preset":"balanced","keepLatest":10,"keepHourly":24,"keepDaily":14,"keepWeekly":8,"keepMonthly":12,"keepAnnual":3})";

TEST_F(StateFileTest, MissingFileGivesDefaultsAndWritesNothing) {
  auto c = load_config(state());
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(*c, AppConfig::defaults());
  // A missing file gives "setup", whereas a file that exists without a profileKind gives "qa"; the
  // two cases must not be merged.
  EXPECT_EQ(c->profile_kind, "setup");
  EXPECT_EQ(c->exclusions, (std::vector<std::string>{".DS_Store", ".Spotlight-V100", ".Trashes", ".fseventsd"}));
  EXPECT_EQ(c->schedule, (ScheduleConfig{false, 60, true, std::nullopt}));
  EXPECT_EQ(c->business, (BusinessProfile{"", std::nullopt, "local-1"}));
  EXPECT_FALSE(fs::exists(state()));

  // A dangling link, and a path through a file, count as missing too.
  fs::create_symlink(dir_ / "nowhere", state());
  EXPECT_TRUE(load_config(state()).ok());
  write_file(dir_ / "plain-file", "x");
  EXPECT_TRUE(load_config(dir_ / "plain-file" / "state.json").ok());
  // The dangling link is still there, so loading defaults did not put a file in its place.
  EXPECT_TRUE(fs::is_symlink(state()));
}

TEST_F(StateFileTest, UnreadableFiles) {
  fs::create_directory(state());
  auto folder = load_config(state());
  ASSERT_FALSE(folder.ok());
  // rfind with start position 0 can match only at the beginning, which makes this a prefix test.
  // The size check after it requires some cause to follow the fixed sentence.
  EXPECT_EQ(folder.error().rfind("Vyr could not read its local state: ", 0), 0u) << folder.error();
  EXPECT_GT(folder.error().size(), std::string("Vyr could not read its local state: ").size());
  fs::remove(state());

  // The byte FF cannot occur in UTF-8. Such a file counts as unreadable, not as an invalid
  // document, so it gets the reading sentence.
  write_file(state(), "{\"sources\":[\"\xff\"]}");
  auto bytes = load_config(state());
  ASSERT_FALSE(bytes.ok());
  EXPECT_EQ(bytes.error().rfind("Vyr could not read its local state: ", 0), 0u) << bytes.error();
}

struct Invalid {
  const char* name;
  std::string text;
  // Left empty where no particular word is required: find("") gives 0, so the check then passes
  // for whatever the description says.
  std::string names;  // text the parser's description must contain
};

TEST_F(StateFileTest, InvalidDocumentsAreRefusedAndLeftUntouched) {
  // An empty file is refused, unlike a missing one. Repeated keys are refused at the top level and
  // inside objects, where a lenient parser would quietly keep one value. The numeric rows sit just
  // past a limit: 4294967296 is 2^32 and 18446744073709551616 is 2^64. A keep count of 1.0 fails
  // although its value is whole, because it is written as a fraction.
  const std::vector<Invalid> cases = {
      {"empty", "", ""},
      {"no sources", "{}", "sources"},
      {"trailing text", R"({"sources":[]} x)", ""},
      {"second document", R"({"sources":[]}{})", ""},
      {"duplicate key", R"({"sources":[],"sources":["/a"]})", "sources"},
      {"nested duplicate", R"({"sources":[],"schedule":{"enabled":true,"enabled":false,"intervalMinutes":1,"verifyAfterBackup":true}})",
       "enabled"},
      {"byte-order mark", "\xEF\xBB\xBF{\"sources\":[]}", ""},
      {"not an object", "[]", ""},
      {"sources null", R"({"sources":null})", "sources"},
      {"exclusions null", R"({"sources":[],"exclusions":null})", "exclusions"},
      {"source not text", R"({"sources":[1]})", "sources"},
      {"negative keep", R"({"sources":[],"retention":{"preset":"b","keepLatest":-1,"keepHourly":0,"keepDaily":0,"keepWeekly":0,"keepMonthly":0,"keepAnnual":0}})",
       "keepLatest"},
      {"keep over 32 bits", R"({"sources":[],"retention":{"preset":"b","keepLatest":4294967296,"keepHourly":0,"keepDaily":0,"keepWeekly":0,"keepMonthly":0,"keepAnnual":0}})",
       "keepLatest"},
      {"fractional keep", R"({"sources":[],"retention":{"preset":"b","keepLatest":1.0,"keepHourly":0,"keepDaily":0,"keepWeekly":0,"keepMonthly":0,"keepAnnual":0}})",
       "keepLatest"},
      {"keep missing", R"({"sources":[],"retention":{"preset":"b","keepLatest":1,"keepHourly":0,"keepDaily":0,"keepWeekly":0,"keepMonthly":0}})",
       "keepAnnual"},
      {"enabled as text", R"({"sources":[],"schedule":{"enabled":"true","intervalMinutes":60,"verifyAfterBackup":true}})",
       "enabled"},
      {"interval over 64 bits", R"({"sources":[],"schedule":{"enabled":true,"intervalMinutes":18446744073709551616,"verifyAfterBackup":true}})",
       "intervalMinutes"},
      {"device id missing", R"({"sources":[],"business":{"policyRevision":"x"}})", "deviceId"},
      {"job without id", R"({"sources":[],"activity":[{"trigger":"manual","status":"running","startedAt":"t","message":"m"}]})",
       "id"},
      {"activity not a list", R"({"sources":[],"activity":{}})", "activity"},
      {"cloud without bucket", R"({"sources":[],"cloudReplica":{"provider":"s3","endpoint":"e","region":"","prefix":"","configuredAt":"t"}})",
       "bucket"},
      {"verification null count", R"({"sources":[],"lastVerification":{"snapshotId":"s","verifiedAt":"t","filesChecked":null,"bytesChecked":0,"errorCount":0}})",
       "filesChecked"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    write_file(state(), c.text);
    const ino_t before = inode(state());
    auto r = load_config(state());
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().rfind("Vyr's local state is not valid: ", 0), 0u) << r.error();
    EXPECT_GT(r.error().size(), std::string("Vyr's local state is not valid: ").size());
    EXPECT_NE(r.error().find(c.names), std::string::npos) << r.error();
    // A refused file must stay as it was, byte for byte and with the same inode, so its contents
    // can still be recovered by hand.
    EXPECT_EQ(read_file(state()), c.text);
    EXPECT_EQ(inode(state()), before);
    EXPECT_TRUE(strays().empty());
  }
}

TEST_F(StateFileTest, MissingKeysTakeTheirFillIns) {
  write_file(state(), R"({"sources":[]})");
  auto c = load_config(state());
  ASSERT_TRUE(c.ok()) << c.error();
  // Only sources is required. What the file leaves out matches a default-constructed AppConfig,
  // apart from the profile kind.
  AppConfig expected;
  expected.profile_kind = "qa";
  EXPECT_EQ(*c, expected);

  struct Valid {
    const char* name;
    std::string text;
    std::function<void(const AppConfig&)> check;
  };
  // These rows mark where absent, null and empty differ. An empty exclusions list stays empty and
  // is not refilled, while null there is refused by the test above. For organizationName and the
  // optional top-level records, null means the same as a missing key. An interval of 0 loads
  // unchanged, and 18446744073709551615, the largest 64-bit value, is still accepted.
  const std::vector<Valid> cases = {
      {"empty exclusions stay empty", R"({"sources":[],"exclusions":[]})",
       [](const AppConfig& a) { EXPECT_TRUE(a.exclusions.empty()); }},
      {"interval zero", R"({"sources":[],"schedule":{"enabled":true,"intervalMinutes":0,"verifyAfterBackup":false,"nextRunAt":"x"}})",
       [](const AppConfig& a) { EXPECT_EQ(a.schedule, (ScheduleConfig{true, 0, false, "x"})); }},
      {"organization null", R"({"sources":[],"business":{"deviceId":"d","organizationName":null,"policyRevision":"r"}})",
       [](const AppConfig& a) { EXPECT_EQ(a.business, (BusinessProfile{"d", std::nullopt, "r"})); }},
      {"organization missing", R"({"sources":[],"business":{"deviceId":"d","policyRevision":"r"}})",
       [](const AppConfig& a) { EXPECT_EQ(a.business, (BusinessProfile{"d", std::nullopt, "r"})); }},
      {"any profile kind", R"({"profileKind":"Weird kind","sources":["/b","/a"]})",
       [](const AppConfig& a) {
         EXPECT_EQ(a.profile_kind, "Weird kind");
         // Loading does not sort; only the order found in the file is kept.
         EXPECT_EQ(a.sources, (std::vector<std::string>{"/b", "/a"}));  // stored order kept
       }},
      {"verification without ids", R"({"sources":[],"lastVerification":{"snapshotId":"s","verifiedAt":"t","filesChecked":18446744073709551615,"bytesChecked":2,"errorCount":0}})",
       [](const AppConfig& a) {
         EXPECT_EQ(a.last_verification, (VerificationRecord{"s", {}, "t", UINT64_MAX, 2, 0}));
       }},
      {"cloud without last replication", R"({"sources":[],"cloudReplica":{"provider":"s3","endpoint":"e","region":"","bucket":"b","prefix":"p","configuredAt":"t"}})",
       [](const AppConfig& a) {
         EXPECT_EQ(a.cloud_replica, (CloudReplicaConfig{"s3", "e", "", "b", "p", "t", std::nullopt}));
       }},
      {"nulls mean absent", R"({"sources":[],"repositoryPath":null,"lastReplication":null,"cloudReplica":null,"lastVerification":null})",
       [](const AppConfig& a) {
         EXPECT_FALSE(a.repository_path || a.last_replication || a.cloud_replica || a.last_verification);
       }},
  };
  for (const auto& v : cases) {
    SCOPED_TRACE(v.name);
    write_file(state(), v.text);
    auto r = load_config(state());
    ASSERT_TRUE(r.ok()) << r.error();
    v.check(*r);
  }
}

TEST_F(StateFileTest, UnknownKeysAreSkippedAndDropOnSave) {
  // Unknown keys are placed at the top level, inside retention and inside business. The substr
  // drops the closing brace of kRetention, so "extra" joins that object and the text after it
  // closes it again.
  write_file(state(), R"({"sources":["/a"],"future":{"x":[1,{"y":null}]},)" + kRetention.substr(0, kRetention.size() - 1) +
                          R"(,"extra":true},"business":{"deviceId":"d","policyRevision":"r","more":1}})");
  auto c = load_config(state());
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->retention, RetentionPolicy::defaults());
  ASSERT_TRUE(save_config_path(state(), *c).ok());
  const std::string saved = read_file(state());
  // The configuration has no place for unknown keys, so the first save after a load loses them for
  // good.
  for (const char* gone : {"future", "extra", "more"}) EXPECT_EQ(saved.find(gone), std::string::npos) << gone;
  auto again = load_config(state());
  ASSERT_TRUE(again.ok());
  EXPECT_EQ(*again, *c);
}

// The message is fixed to the legacy sentence; status and trigger are the two inputs that decide
// whether it is replaced and by what.
std::string legacy_doc(const std::string& status, const std::string& trigger) {
  return R"({"sources":[],"activity":[{"id":"job-1","trigger":")" + trigger + R"(","status":")" + status +
         R"(","startedAt":"t","endedAt":"u","message":"Snapshot and requested verification completed"}]})";
}

TEST_F(StateFileTest, LegacyActivityRewrite) {
  // The new sentence is chosen by the exact trigger text. "Scheduled" with a capital matches none
  // of the known triggers and gets the general sentence, as does an empty trigger.
  const std::vector<std::pair<std::string, std::string>> rewrites = {
      {"manual", "Snapshot and requested replica synchronization completed"},
      {"manual-verification", "Latest recovery points for all protected folders verified"},
      {"scheduled", "Scheduled snapshot and requested follow-up checks completed"},
      {"Scheduled", "Protection operation completed"},
      {"", "Protection operation completed"},
  };
  for (const auto& [trigger, message] : rewrites) {
    SCOPED_TRACE(trigger);
    write_file(state(), legacy_doc("completed", trigger));
    auto c = load_config(state());
    ASSERT_TRUE(c.ok()) << c.error();
    EXPECT_EQ(c->activity.at(0).message, message);
    // Comparing the file with file_form of the loaded configuration shows that the rewrite reached
    // the disk during load_config, without a separate save.
    EXPECT_EQ(read_file(state()), file_form(*c));  // saved during the load
  }

  // Another status: left alone and the file is not written.
  write_file(state(), legacy_doc("failed", "scheduled"));
  // Only completed jobs are rewritten. The legacy sentence stays in this failed one, and the
  // unchanged inode shows that the load did not save.
  const ino_t before = inode(state());
  auto c = load_config(state());
  ASSERT_TRUE(c.ok());
  EXPECT_EQ(c->activity.at(0).message, "Snapshot and requested verification completed");
  EXPECT_EQ(inode(state()), before);
  EXPECT_EQ(read_file(state()), legacy_doc("failed", "scheduled"));
}

// Runs `body` in a child process without root's bypass of permission bits
// and returns what it printed.
std::string unprivileged(const std::function<std::string()>& body) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    // The group is changed first, because a process that has given up root may no longer change
    // its group. If either call fails, the child exits with 2, which the status check in the
    // parent turns into a test failure. A run that is not root keeps its own user.
    if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
    const std::string out = body();
    ssize_t ignored = ::write(fds[1], out.data(), out.size());
    (void)ignored;
    ::_exit(0);
  }
  ::close(fds[1]);
  std::string out;
  char buf[512];
  // The loop ends at end of file, which comes only because the parent closed its own copy of the
  // write end first. Reading happens before waitpid, so a child with more output than the pipe can
  // hold is not left blocked while the parent waits for it.
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return out;
}

TEST_F(StateFileTest, LegacyRewriteThatCannotSaveFailsTheLoad) {
  write_file(state(), legacy_doc("completed", "manual"));
  // The other user must be able to reach and read the file, so that the load gets as far as the
  // rewrite. Mode 0555 on the data folder then lets it be searched but not written, and no
  // temporary file can be created there.
  fs::permissions(dir_, fs::perms(0755));
  fs::permissions(state(), fs::perms(0644));
  fs::permissions(dir_ / "data", fs::perms(0555));
  const fs::path path = state();
  const std::string answer = unprivileged([&] {
    auto c = load_config(path);
    return c.ok() ? std::string("loaded") : c.error();
  });
  // Write permission comes back before the checks, so the folder can be emptied again even if one
  // of them fails.
  fs::permissions(dir_ / "data", fs::perms(0755));
  // The load answers with the saving sentence instead of returning the rewritten configuration, so
  // memory never holds a message that the file lacks.
  EXPECT_EQ(answer.rfind("Vyr could not save its local state: ", 0), 0u) << answer;
  EXPECT_EQ(read_file(state()), legacy_doc("completed", "manual"));
  EXPECT_TRUE(strays().empty());
}

TEST_F(StateFileTest, SaveWritesPrivatelyAndReplacesALink) {
  const fs::path real = dir_ / "elsewhere.json";
  write_file(real, R"({"sources":["/linked"]})");
  fs::create_symlink(real, state());
  // Loading follows the link and reads its target. Saving does not: the rename replaces the link
  // itself with a regular file and leaves the target's contents alone.
  auto c = load_config(state());
  ASSERT_TRUE(c.ok()) << c.error();
  EXPECT_EQ(c->sources, std::vector<std::string>{"/linked"});

  ASSERT_TRUE(save_config_path(state(), *c).ok());
  EXPECT_FALSE(fs::is_symlink(state()));
  EXPECT_EQ(read_file(real), R"({"sources":["/linked"]})");
  // The mode must be exactly 0600, with nothing for group or others.
  EXPECT_EQ(fs::status(state()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  EXPECT_EQ(read_file(state()), file_form(*c));
  EXPECT_TRUE(strays().empty());
}

TEST_F(StateFileTest, SaveFailuresKeepTheOldFileAndLeaveNoTemporary) {
  // Rename over a non-empty folder fails; the folder stays as it was.
  fs::create_directories(state() / "inside");
  // The temporary file can be written here, and only the rename fails. The sentence therefore says
  // "could not finish saving", and the temporary file has to be removed again.
  auto renamed = save_config_path(state(), AppConfig{});
  ASSERT_FALSE(renamed.ok());
  EXPECT_EQ(renamed.error().rfind("Vyr could not finish saving its local state: ", 0), 0u) << renamed.error();
  EXPECT_TRUE(fs::is_directory(state() / "inside"));
  EXPECT_TRUE(strays().empty());

  // Without the parent folder no temporary file can even be created, so this is the earlier
  // failure with its own sentence, "could not save".
  auto created = save_config_path(dir_ / "missing" / "state.json", AppConfig{});
  ASSERT_FALSE(created.ok());
  EXPECT_EQ(created.error().rfind("Vyr could not save its local state: ", 0), 0u) << created.error();
}

// A semicolon follows each entry, the last one included, so one folder reads "/first;" and an
// empty list reads as nothing.
std::string joined(const std::vector<std::string>& texts) {
  std::string out;
  for (const auto& t : texts) out += t + ";";
  return out;
}

// The rename lands, forcing the folder to disk fails: the change is in
// state.json, so it is in memory too, and the failure is still answered.
// (The folder may be written and searched but not read, which only root
// could ignore.)
TEST_F(StateFileTest, FolderSyncFailureAfterTheRenameKeepsMemoryAndFileAlike) {
  fs::permissions(dir_, fs::perms(0755));
  // Giving the folder to user 65534 needs root, unless the test already runs as that user;
  // otherwise the assertion ends the test here. The child runs as this user and so falls under the
  // owner bits set next.
  ASSERT_EQ(::chown((dir_ / "data").c_str(), 65534, 65534), 0);
  // Mode 0300 allows creating, renaming and opening files by name, but not opening the folder
  // itself for reading, which syncing it requires. So the save fails only after the rename.
  fs::permissions(dir_ / "data", fs::perms(0300));
  const AppPaths paths = AppPaths::under(dir_ / "data", dir_ / "cache");
  const std::string answer = unprivileged([&] {
    AppState state(paths, AppConfig{}, fs::path(), time::system_clock(), keyring_);
    std::string out;
    // Two changes are needed. The second builds on the configuration in memory, so it would lose
    // /first if the first failure had rolled memory back while the file kept the new list.
    for (const char* folder : {"/first", "/second"}) {
      auto changed = update_config(state, [&](AppConfig& c) {
        c.sources.push_back(folder);
        return ok_status();
      });
      out += changed.ok() ? std::string("saved") : changed.error();
      auto file = load_config(paths.state_file_path);
      out += "|memory " + joined(read_config(state)->sources) + "|file " +
             (file.ok() ? joined(file->sources) : file.error()) + "\n";
    }
    return out;
  });
  fs::permissions(dir_ / "data", fs::perms(0700));
  const std::string failed = "Vyr could not finish saving its local state: Permission denied";
  // Both rounds answer with the failure, yet memory and file agree each time and the list grows
  // from one folder to two.
  EXPECT_EQ(answer, failed + "|memory /first;|file /first;\n" + failed + "|memory /first;/second;|file /first;/second;\n");
  EXPECT_TRUE(strays().empty());
}

// Writers killed mid-save leave their temporary files; the next save
// removes those whose writer is gone, however the kills fell.
TEST_F(StateFileTest, KilledWritersLeaveNoTemporaryOnceTheNextSaveRan) {
  AppConfig big;
  // Fifty messages of 4000 characters make about 200,000 bytes per save, which widens the time in
  // which a kill can land in the middle of a write.
  for (int i = 0; i < 50; ++i) {
    JobRecord job;
    job.id = "job-" + std::to_string(i);
    job.message = std::string(4000, 'm');
    big.activity.push_back(job);
  }
  const fs::path path = state();
  std::size_t left_behind = 0;
  for (int round = 0; round < 40; ++round) {
    const pid_t writer = ::fork();
    if (writer == 0) {
      // The child never leaves this loop by itself; only the SIGKILL below ends it, and that
      // signal gives it no chance to clean up.
      for (;;) (void)save_config_path(path, big);
    }
    ASSERT_GT(writer, 0);
    // The delay grows from 1 ms in round 0 to 1000 + 997 * 39 = 39883 microseconds in the last, so
    // the kills fall at different points of a save.
    std::this_thread::sleep_for(std::chrono::microseconds(1000 + 997 * round));
    ::kill(writer, SIGKILL);
    // Waiting reaps the child, so its process has fully gone before the files are counted and
    // before another save runs.
    ASSERT_EQ(::waitpid(writer, nullptr, 0), writer);
    // Kept only for the failure message. Zero is no error, since it depends on timing whether a
    // kill leaves a file behind.
    left_behind = std::max(left_behind, strays().size());
  }
  // This save runs in the surviving process and is the one expected to clear what the killed
  // writers left.
  ASSERT_TRUE(save_config_path(path, AppConfig{}).ok());
  EXPECT_EQ(strays(), std::vector<std::string>{}) << "temporary files survived the next save (at most "
                                                 << left_behind << " lay there between kills)";
  auto loaded = load_config(path);
  ASSERT_TRUE(loaded.ok()) << loaded.error();
  // The big configuration had 50 jobs, so an empty activity list proves that the final save
  // replaced whatever the writers had stored.
  EXPECT_TRUE(loaded->activity.empty());
}

}  // namespace
}  // namespace vyr::core
