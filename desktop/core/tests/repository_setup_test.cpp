// Repository creation against scripted engine answers.
#include <gtest/gtest.h>

#include <future>

#include "protection_support.hpp"
#include "vyr/core/repository_setup.hpp"
#include "vyr/core/sources.hpp"

namespace vyr::core {
namespace {

namespace fs = std::filesystem;

using testing::Step;
using testing::Words;
using Texts = std::vector<std::string>;

constexpr const char* kPassphrase = "correct horse battery staple";

// Adds only the expected create command; the temp folders, the log and the scripted engine come
// from the base fixtures. The base resolves dir_ to its canonical form, which is why plain string
// comparison with the stored paths works here.
class RepositorySetupTest : public testing::ProtectionTest {
 protected:
  // Builds the words in the exact order the engine should get them, because the tests compare
  // whole lists. The runner's common arguments are left out: engine_words checks that they end
  // each call and then cuts them off.
  Words create_words(const AppState& state, const std::string& repository) {
    return {"repository",
            "create",
            "filesystem",
            "--path=" + repository,
            "--cache-directory=" + state.engine_cache_dir.string(),
            "--persist-credentials",
            "--no-check-for-updates",
            "--description=Vyr local recovery repository"};
  }
};

// Follows one successful creation through its outcomes: the returned path, the folder, the engine
// call, the saved file and the copy in memory. The same state is then reused for two refusals,
// which depend on the repository recorded here.
TEST_F(RepositorySetupTest, CreatesTheFolderAndRecordsIt) {
  const std::string drive = folder("drive");
  // Choosing the link rather than the folder makes the typed path differ from the real one, so a
  // result that kept the path as typed would fail the comparisons below.
  fs::create_directory_symlink(drive, dir_ / "drive-link");
  auto state = make_state();
  // One default answer is enough, since a creation makes a single engine call.
  script({{}});
  auto r = configure_repository(*state, (dir_ / "drive-link").string(), kPassphrase);
  ASSERT_TRUE(r.ok()) << r.error();
  const std::string repository = drive + "/Vyr Repository";
  EXPECT_EQ(*r, repository);  // the resolved location
  EXPECT_TRUE(fs::is_directory(repository));
  EXPECT_EQ(engine_words(*state), std::vector<Words>{create_words(*state, repository)});
  // The passphrase travels in the environment. The exact word comparison above already shows that
  // it is not among the arguments, where other processes could list it.
  EXPECT_EQ(invocations()[0]["env"].value("KOPIA_PASSWORD", ""), kPassphrase);
  EXPECT_EQ(on_disk(*state).repository_path, repository);
  EXPECT_EQ(read_config(*state)->repository_path, repository);
  // Searches the raw text instead of the parsed configuration, so a passphrase stored under an
  // unexpected key would be found too.
  EXPECT_EQ(testing::read_file(state->state_file_path).find(kPassphrase), std::string::npos);

  // One repository per installation, whatever the destination.
  auto again = configure_repository(*state, folder("other"), kPassphrase);
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "This Vyr installation already has a repository.");
  // The passphrase is tested first.
  again = configure_repository(*state, folder("other"), "short");
  ASSERT_FALSE(again.ok());
  EXPECT_EQ(again.error(), "Use a repository passphrase with at least 12 characters.");
  // Still the one call from the successful creation: both refusals came before the engine was
  // started.
  EXPECT_EQ(logged_count(), 1u);
}

// The minimum counts code points of the passphrase as the engine keeps it:
// surrounding Unicode white space removed.
TEST_F(RepositorySetupTest, PassphraseLengthCountsCharactersTheEngineKeeps) {
  struct Case {
    const char* name;
    std::string passphrase;
    bool accepted;
  };
  // Twelve letters of two bytes each make 24 bytes but 12 code points. The string below is 11 code
  // points in 44 bytes, or 22 UTF-16 units, so counting either of those instead would wrongly
  // accept it.
  std::string twelve_accented;
  for (int i = 0; i < 12; ++i) twelve_accented += "\u00e9";
  std::string eleven_four_byte;
  for (int i = 0; i < 11; ++i) eleven_four_byte += "\U0001F512";
  const std::string eleven(11, 'x');
  // White space counts only where it survives trimming. A leading space plus 11 letters is 12
  // characters as typed but 11 as kept, hence refused; 5 letters, a no-break space and 6 letters
  // stay 12, hence accepted.
  const Case cases[] = {
      {"12 characters outside ASCII", twelve_accented, true},
      {"11 four-byte characters", eleven_four_byte, false},
      {"12 characters", std::string(12, 'x'), true},
      {"11 and a leading space", " " + eleven, false},
      {"11 and a trailing no-break space", eleven + "\u00a0", false},
      {"11 and a no-break space inside", "xxxxx\u00a0xxxxxx", true},
      {"twelve spaces", std::string(12, ' '), false},
      {"11 framed by line breaks", "\n" + eleven + "\r\n", false},
      {"empty", "", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case needs its own state: once a case is accepted its state has a repository, and the
    // next creation on it would be refused for that reason instead.
    auto state = make_state();
    // The log outlives a state, so it is emptied for the counts below to cover this case alone.
    clear_log();
    script({{}});
    const std::string drive = folder(std::string("drive-") + c.name);
    auto r = configure_repository(*state, drive, c.passphrase);
    EXPECT_EQ(r.ok(), c.accepted);
    if (!c.accepted) {
      EXPECT_EQ(r.error(), "Use a repository passphrase with at least 12 characters.");
      EXPECT_EQ(logged_count(), 0u);
    } else {
      ASSERT_EQ(logged_count(), 1u);
      // The engine gets it as typed; it trims it itself.
      EXPECT_EQ(invocations()[0]["env"].value("KOPIA_PASSWORD", ""), c.passphrase);
    }
  }
}

// Without a keyring the engine would write the repository and then fail to
// keep the passphrase: nothing is created and the engine does not run.
TEST_F(RepositorySetupTest, UnreachableKeyringRefusesBeforeAnythingIsCreated) {
  // Makes the keyring report itself unreachable before the state is used. No engine answer is
  // scripted, because no run is expected until it is switched back on.
  keyring_.set(false);
  auto state = make_state();
  const std::string drive = folder("drive");
  auto r = configure_repository(*state, drive, kPassphrase);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(),
            "Vyr needs the system keyring to keep the repository passphrase, and it cannot be reached right now.");
  EXPECT_EQ(logged_count(), 0u);
  EXPECT_FALSE(fs::exists(drive + "/Vyr Repository"));
  EXPECT_FALSE(fs::exists(state->state_file_path));
  // Its arguments are checked first.
  EXPECT_EQ(configure_repository(*state, drive, "short").error(),
            "Use a repository passphrase with at least 12 characters.");
  // With the keyring still off, a missing destination gets its own sentence, so the order is
  // passphrase, destination, keyring.
  EXPECT_EQ(configure_repository(*state, (dir_ / "gone").string(), kPassphrase).error(),
            "The selected backup destination is no longer available.");

  // Once it answers, the same call goes ahead.
  keyring_.set(true);
  script({{}});
  // Uses the same state and destination as the refused call, which shows that the refusal left
  // nothing behind that blocks a retry.
  ASSERT_TRUE(configure_repository(*state, drive, kPassphrase).ok());
  EXPECT_EQ(logged_count(), 1u);
}

// Each row breaks one condition while the passphrase and the keyring are good, so the sentence
// must come from that condition. The rows share folders on disk but not a state.
TEST_F(RepositorySetupTest, RefusalsChangeNothing) {
  const std::string drive = folder("drive");
  const std::string inside = folder("drive/Docs");
  testing::write_file(dir_ / "file", "x");
  folder("used/Vyr Repository");
  // The file has no bytes and a hidden name, yet it makes the folder count as not empty.
  testing::write_file(dir_ / "used/Vyr Repository/.DS_Store", "");
  struct Case {
    const char* name;
    Texts sources;
    std::string destination;
    std::string sentence;
  };
  const std::vector<Case> cases = {
      {"missing destination", {}, (dir_ / "missing").string(),
       "The selected backup destination is no longer available."},
      {"destination a file", {}, (dir_ / "file").string(), "The selected backup destination is not a folder."},
      {"destination is a protected folder", {inside}, inside,
       "A protected folder and the backup repository cannot contain each other."},
      {"destination inside a protected folder", {drive}, folder("drive/sub"),
       "A protected folder and the backup repository cannot contain each other."},
      {"protected folder gone", {(dir_ / "gone").string()}, folder("elsewhere"),
       "The selected protected folder is no longer available."},
      {"protected folder now a file", {(dir_ / "file").string()}, folder("elsewhere"),
       "The selected protected folder is not a folder."},
      {"folder holds only a hidden file", {}, (dir_ / "used").string(),
       (dir_ / "used/Vyr Repository").string() + " already exists and is not empty."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AppConfig config;
    config.sources = c.sources;
    // The sources are given in memory only, so a state file found after the call could only have
    // been written by the call itself.
    auto state = make_state(config);
    auto r = configure_repository(*state, c.destination, kPassphrase);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error(), c.sentence);
    EXPECT_FALSE(read_config(*state)->repository_path.has_value());
    EXPECT_FALSE(fs::exists(state->state_file_path));
  }
  // Checked once after the loop: the log is not cleared between rows, so zero here covers them
  // all.
  EXPECT_EQ(logged_count(), 0u);
  // The rows that use this destination fail on the protected folder alone. The missing repository
  // folder shows that the sources are checked before anything is created.
  EXPECT_FALSE(fs::exists(dir_ / "elsewhere/Vyr Repository"));
}

// The overlap rule looks at the repository folder, not at the chosen destination. With drive
// chosen and drive/Docs protected, the repository is drive/Vyr Repository, a sibling of Docs, so
// neither contains the other.
TEST_F(RepositorySetupTest, ParentOfAProtectedFolderAndAnEmptyFolderAreAccepted) {
  const std::string drive = folder("drive");
  folder("drive/Vyr Repository");  // empty: reused
  AppConfig config;
  config.sources = {folder("drive/Docs")};
  auto state = make_state(config);
  script({{}});
  auto r = configure_repository(*state, drive, kPassphrase);
  ASSERT_TRUE(r.ok()) << r.error();
  EXPECT_EQ(*r, drive + "/Vyr Repository");
}

TEST_F(RepositorySetupTest, CreateFolderFailureNamesTheSystemError) {
  // A destination whose path leaves no room for the folder's name: works the
  // same for root, which no permission bit would stop.
  fs::path deep = dir_;
  while (deep.native().size() + 201 < 4090) deep /= std::string(200, 'd');
  // The loop stops once another 201 bytes would reach 4090, so at most 200 bytes are left for this
  // last name, below the usual 255-byte limit. Adding "/Vyr Repository" then gives 4105 bytes,
  // past the 4096 that Linux allows for a path.
  deep /= std::string(4090 - deep.native().size() - 1, 'e');
  fs::create_directories(deep);
  // Guards the setup: with a shorter path the folder could be created and the test would no longer
  // reach the failure it is about.
  ASSERT_EQ(deep.native().size(), 4090u);
  auto state = make_state();
  auto r = configure_repository(*state, deep.string(), kPassphrase);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "Vyr could not create the repository folder: File name too long");
  EXPECT_EQ(logged_count(), 0u);
}

TEST_F(RepositorySetupTest, PassphraseNeverReachesTheAnswerOrTheStateFile) {
  auto state = make_state();
  // The engine fails and repeats on standard error what it was given.
  script({{1, "", std::string("invalid password \"") + kPassphrase + "\" (" + kPassphrase + ")\n"}});
  auto r = configure_repository(*state, folder("drive"), kPassphrase);
  ASSERT_FALSE(r.ok());
  // Proves that the engine did receive the passphrase, so its absence from the error comes from
  // masking and not from a call that lacked it.
  EXPECT_EQ(invocations()[0]["env"].value("KOPIA_PASSWORD", ""), kPassphrase);
  // Both occurrences are replaced, the quoted one and the one in parentheses, while the rest of
  // the engine's text is kept.
  EXPECT_EQ(r.error(), "Backup engine: invalid password \"[hidden]\" ([hidden])");
  EXPECT_FALSE(read_config(*state)->repository_path.has_value());
  // The folder stays for a retry; nothing about the attempt is stored.
  EXPECT_TRUE(fs::is_directory(dir_ / "drive/Vyr Repository"));
  EXPECT_FALSE(fs::exists(state->state_file_path));

  // A later job stores its sentences in state.json; none carries the secret.
  ASSERT_TRUE(add_source(*state, folder("home/A")).ok());
  EXPECT_EQ(testing::read_file(state->state_file_path).find(kPassphrase), std::string::npos);
}

// repositoryPath is applied to a fresh copy: a folder added while the engine
// ran is kept, in memory and on disk.
TEST_F(RepositorySetupTest, KeepsAFolderAddedWhileTheEngineRuns) {
  const std::string a = folder("home/A");
  auto state = make_state();
  // The delay in the last field keeps the engine call running long enough for a folder to be added
  // meanwhile.
  script({{0, "", "", 1500}});
  // The task borrows the local state by reference. That holds even when an assertion returns
  // early: the future is destroyed before the state, and the destructor of a future from
  // std::async waits for the task.
  auto running = std::async(std::launch::async, [&] { return configure_repository(*state, folder("drive"), kPassphrase); });
  // Without this wait the folder could be added before the creation had started, and the overlap
  // would not be tested.
  wait_for_engine_run(*state, 1);
  auto added = add_source(*state, a);
  ASSERT_TRUE(added.ok()) << added.error();
  // The creation is still unfinished after the add returned, which proves that the add landed in
  // the middle of the run.
  EXPECT_EQ(running.wait_for(std::chrono::seconds(0)), std::future_status::timeout);
  auto r = running.get();
  ASSERT_TRUE(r.ok()) << r.error();
  // The file and the memory copy are checked alike, since a stale configuration written back at
  // the end could lose the folder in either.
  for (const AppConfig& c : {on_disk(*state), *read_config(*state)}) {
    EXPECT_EQ(c.sources, Texts{a});
    EXPECT_EQ(c.repository_path, *r);
  }
}

}  // namespace
}  // namespace vyr::core
